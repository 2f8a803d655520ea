#!/usr/bin/env bash
# What `cmake --install` and the Debian package put in place, and how both go away again:
#   - `cmake --install` into a DESTDIR for two prefixes: exactly the executable, the unit
#     (naming the installed executable, passing `systemd-analyze verify`), the manual page,
#     the documents and the configuration folder (root's only); scripts/uninstall.sh then
#     leaves no file and no folder the install made behind, and keeps a configuration it finds;
#   - the executable, installed and packaged, hardened as Debian hardens its services: stack
#     protector, fortified calls, read-only relocations bound at start, position-independent;
#   - the package: its control fields, contents, maintainer scripts and lintian's verdict
#     (hardening tags included);
#   - the package's life in a scratch root (dpkg --root, scripts run outside a chroot, the
#     real deb-systemd-helper acting inside that root): install, the operator's set-up,
#     upgrade, remove (configuration kept, unit disabled), install again (the unit stays
#     disabled) and purge (all gone, or a message naming what the operator added);
#   - the maintainer scripts' calls to a running systemd (a stub systemctl), with systemd's
#     run-time folder faked in a mount namespace of their own.
# Needs root (CI runs as root); runs without systemd as process 1 and without a network.
#   bash tests/install_test.sh <build folder> <version> [checked|unchecked]
# The third argument says whether the executable's hardening is checked (the default); the
# sanitizer builds are not hardened.
set -uo pipefail

build=$1
version=$2
hardening=${3:-checked}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
unit=durovoviriv.service

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Every file that `cmake --install` puts under a prefix; the package adds its lintian override.
expected_files() {
    local prefix=${1#/}
    printf '%s\n' \
        "$prefix/bin/durovoviriv" \
        "$prefix/lib/systemd/system/durovoviriv.service" \
        "$prefix/share/doc/durovoviriv/changelog.gz" \
        "$prefix/share/doc/durovoviriv/configuration.md" \
        "$prefix/share/doc/durovoviriv/copyright" \
        "$prefix/share/doc/durovoviriv/durovoviriv.json" \
        "$prefix/share/man/man8/durovoviriv.8.gz" | sort
}
expected_package_files() {
    { expected_files /usr && echo usr/share/lintian/overrides/durovoviriv; } | sort
}

# The files (not folders) under a tree, relative to it.
files_under() {
    (cd "$1" && find . ! -type d -printf '%P\n' | sort)
}

# The unit of an installed tree: ExecStart names the installed executable, and systemd's own
# check passes inside that tree (where the executable must be), beside this machine's units.
check_unit() {
    local root=$1 prefix=$2
    local unit_file=$prefix/lib/systemd/system/$unit
    local exec_start
    exec_start=$(grep '^ExecStart=' "$root$unit_file")
    [ "$exec_start" = "ExecStart=$prefix/bin/durovoviriv -c %d/durovoviriv -e prod" ] ||
        fail "$prefix: the unit says '$exec_start'"
    if ! command -v systemd-analyze >/dev/null; then
        echo "SKIP: systemd-analyze is not installed (scripts/install-deps.sh)"
        return
    fi
    local check=$work/verify$prefix
    mkdir -p "$check/lib/systemd" "$check/etc/systemd/system"
    cp -a "$root/." "$check/"
    cp -a /lib/systemd/system "$check/lib/systemd/"
    rm -f "$check/lib/systemd/system/$unit"
    # From a prefix outside systemd's search path the unit is copied to /etc/systemd/system.
    case $prefix in
        /usr | /usr/local) ;;
        *) cp "$root$unit_file" "$check/etc/systemd/system/" ;;
    esac
    local verify
    verify=$(systemd-analyze verify --root="$check" "$unit" 2>&1)
    local status=$?
    if [ $status -ne 0 ] || [ -n "$verify" ]; then
        fail "$prefix: systemd-analyze verify ended with $status: $verify"
    fi
}

# The manual page of an installed tree: gzipped, rendered by man without a warning, with
# the sections an operator looks for and the paths of this prefix.
check_manual() {
    local root=$1 prefix=$2
    local page=$root$prefix/share/man/man8/durovoviriv.8.gz
    if ! gzip -t "$page" 2>/dev/null; then
        fail "$prefix: no gzipped manual page at $prefix/share/man/man8"
        return
    fi
    if ! command -v man >/dev/null; then
        echo "SKIP: man is not installed (scripts/install-deps.sh)"
        return
    fi
    local text warnings
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
    [ -z "$warnings" ] || fail "$prefix: man warns about the manual page: $warnings"
    for line in SYNOPSIS OPTIONS FILES "EXIT STATUS" SIGNALS \
        "durovoviriv $version" "$prefix/share/doc/durovoviriv/durovoviriv.json" \
        "$prefix/lib/systemd/system/$unit"; do
        grep -qF "$line" <<<"$text" || fail "$prefix: the manual page lacks '$line'"
    done
}

# The hardening of an installed executable (stripped, as installed): a position-independent
# executable, relocations read-only after start-up (RELRO) and all bound at start (BIND_NOW),
# the stack protector's and the fortified calls' checks linked from the C library.
check_hardening() {
    local exe=$1 what=$2
    if [ "$hardening" != checked ]; then
        echo "SKIP: $what: the hardening of a sanitizer build"
        return
    fi
    local header dynamic segments symbols
    header=$(readelf --file-header "$exe" 2>&1)
    dynamic=$(readelf --dynamic "$exe" 2>&1)
    segments=$(readelf --program-headers --wide "$exe" 2>&1)
    symbols=$(nm --dynamic --undefined-only "$exe" 2>&1)
    grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" ||
        fail "$what: not a position-independent executable"
    grep -q GNU_RELRO <<<"$segments" || fail "$what: no read-only relocations (RELRO)"
    grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" ||
        fail "$what: symbols are bound lazily (no BIND_NOW)"
    grep -qw __stack_chk_fail <<<"$symbols" || fail "$what: no stack protector (__stack_chk_fail)"
    grep -Eq ' U __[a-z_]+_chk(@|$)' <<<"$symbols" ||
        fail "$what: no fortified calls (__*_chk)"
}

# --- cmake --install and scripts/uninstall.sh ---

# prefix | a folder there before the install, empty, that the uninstall must leave
for case in "/usr/local|" "/opt/durovoviriv|/opt/durovoviriv/lib/systemd/system"; do
    IFS='|' read -r prefix premade <<<"$case"
    root=$work/install$prefix
    mkdir -p "$root$premade"
    before=$(cd "$root" && find . -mindepth 1 -printf '%P\n' | sort)
    # As the operator is told to: stripped.
    if ! out=$(DESTDIR=$root cmake --install "$build" --prefix "$prefix" --strip 2>&1); then
        fail "cmake --install --prefix $prefix: $out"
        continue
    fi
    files=$(files_under "$root")
    [ "$files" = "$(expected_files "$prefix")" ] ||
        fail "cmake --install --prefix $prefix put in place:"$'\n'"$files"
    [ "$(find "$root/etc" -mindepth 1 -printf '%P\n')" = durovoviriv ] ||
        fail "$prefix: more than /etc/durovoviriv under /etc"
    mode=$(stat -c %A "$root/etc/durovoviriv")
    [ "$mode" = drwx------ ] || fail "$prefix: /etc/durovoviriv is $mode"
    [ -x "$root$prefix/bin/durovoviriv" ] || fail "$prefix: the executable is not executable"
    file "$root$prefix/bin/durovoviriv" | grep -q ', stripped' ||
        fail "$prefix: --strip left the executable unstripped"
    check_hardening "$root$prefix/bin/durovoviriv" "$prefix/bin/durovoviriv"
    check_unit "$root" "$prefix"
    check_manual "$root" "$prefix"

    # Uninstalled with a configuration in place: every installed file goes, the
    # configuration and its folder stay, and the script says so.
    install -m 0600 "$root$prefix/share/doc/durovoviriv/durovoviriv.json" "$root/etc/durovoviriv/"
    out=$(DESTDIR=$root sh "$source_dir/scripts/uninstall.sh" "$build" 2>&1) ||
        fail "$prefix: uninstall.sh failed: $out"
    files=$(files_under "$root")
    [ "$files" = etc/durovoviriv/durovoviriv.json ] ||
        fail "$prefix: uninstall.sh left more than the configuration:"$'\n'"$files"
    grep -q "Kept: $root/etc/durovoviriv, which holds: durovoviriv.json" <<<"$out" ||
        fail "$prefix: uninstall.sh did not name the configuration it kept: $out"
    # Without a configuration the tree is back as it was: the folders the install made are
    # gone too, a folder that was there before stays.
    rm "$root/etc/durovoviriv/durovoviriv.json"
    out=$(DESTDIR=$root sh "$source_dir/scripts/uninstall.sh" "$build" 2>&1) ||
        fail "$prefix: uninstall.sh failed the second time: $out"
    left=$(cd "$root" && find . -mindepth 1 -printf '%P\n' | sort)
    [ "$left" = "$before" ] ||
        fail "$prefix: uninstall.sh left:"$'\n'"$left"$'\n'"instead of:"$'\n'"$before"
done

# --- The package ---

arch=$(dpkg --print-architecture)
deb=$work/package/durovoviriv_${version}_$arch.deb
if ! out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" 2>&1); then
    fail "cpack: $out"
elif [ ! -f "$deb" ]; then
    fail "no $(basename "$deb"); cpack made: $(ls "$work/package")"
fi
if [ ! -f "$deb" ]; then
    echo "$failures failures"
    exit 1
fi

info=$(dpkg-deb --field "$deb")
for field in "Package: durovoviriv" "Version: $version" "Architecture: $arch"; do
    grep -qx "$field" <<<"$info" || fail "the package's control has no '$field':"$'\n'"$info"
done
# Computed from the executable's shared libraries, plus what the program and the scripts
# call: the trusted certificates of wss:// and Debian's systemd helpers.
depends=$(dpkg-deb --field "$deb" Depends)
packages=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
for package in libc6 libstdc++6 libsystemd0 libopus0 libssl3 ca-certificates \
    init-system-helpers; do
    grep -qx "$package" <<<"$packages" || fail "Depends lacks $package: $depends"
done

# The maintainer scripts: POSIX sh with set -e, executable.
control=$work/control
dpkg-deb --control "$deb" "$control"
for script in postinst prerm postrm; do
    if [ ! -f "$control/$script" ]; then
        fail "the package has no $script"
        continue
    fi
    [ "$(stat -c %a "$control/$script")" = 755 ] || fail "$script is not mode 0755"
    [ "$(head -n 1 "$control/$script")" = "#!/bin/sh" ] || fail "$script is not a sh script"
    grep -qx 'set -e' "$control/$script" || fail "$script lacks set -e"
    out=$(sh -n "$control/$script" 2>&1) || fail "$script: $out"
done
[ ! -e "$control/conffiles" ] || fail "the package has conffiles: $(cat "$control/conffiles")"

contents=$(dpkg-deb --contents "$deb")
files=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$contents" | sort)
[ "$files" = "$(expected_package_files)" ] || fail "the package holds:"$'\n'"$files"
folder=$(awk '$6 == "./etc/durovoviriv/" { print $1 " " $2 }' <<<"$contents")
[ "$folder" = "drwx------ root/root" ] || fail "the package's /etc/durovoviriv is '$folder'"

unpacked=$work/unpacked
dpkg-deb --extract "$deb" "$unpacked"
check_unit "$unpacked" /usr
check_manual "$unpacked" /usr
check_hardening "$unpacked/usr/bin/durovoviriv" "the package's executable"
# Debian wants a changelog entry for the version it packages.
entry=$(zcat "$unpacked/usr/share/doc/durovoviriv/changelog.gz" | head -n 1)
[ "$entry" = "durovoviriv ($version) unstable; urgency=medium" ] ||
    fail "the changelog begins '$entry', not with version $version"

if command -v lintian >/dev/null; then
    # -I: the hardening tags are of the informational kind.
    verdict=$(lintian -I "$deb" 2>&1 | grep -v 'running with root privileges')
    if [ "$hardening" = checked ]; then
        errors=$(grep -e '^E:' -e 'hardening' <<<"$verdict")
    else
        errors=$(grep -e '^E:' <<<"$verdict")
    fi
    [ -z "$errors" ] || fail "lintian:"$'\n'"$errors"
    [ -z "$verdict" ] || echo "lintian says:"$'\n'"$verdict"
else
    echo "SKIP: lintian is not installed (scripts/install-deps.sh)"
fi

# --- The package's life in a scratch root ---

# Stubs in front of PATH record every call. deb-systemd-helper then runs the real one, which
# acts inside the scratch root (DPKG_ROOT); systemctl is only recorded: it must not be
# reached there, since the running systemd is this machine's, not the scratch root's.
stubs=$work/stubs
calls=$work/calls
mkdir -p "$stubs"
real_helper=$(command -v deb-systemd-helper)
cat >"$stubs/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$calls"
exec "$real_helper" "\$@"
EOF
cat >"$stubs/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$calls"
EOF
cp "$stubs/systemctl" "$stubs/deb-systemd-invoke"
sed -i 's/^echo "systemctl/echo "deb-systemd-invoke/' "$stubs/deb-systemd-invoke"
chmod 755 "$stubs"/*

scratch=$work/scratch
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status" "$scratch/var/lib/dpkg/available"

# dpkg in the scratch root; its output goes to $work/dpkg.out, the calls it led to to $calls.
in_scratch() {
    : >"$calls"
    PATH=$stubs:$PATH dpkg --root="$scratch" --force-script-chrootless --force-depends \
        --log="$work/dpkg.log" "$@" >"$work/dpkg.out" 2>&1 ||
        fail "dpkg $*: $(cat "$work/dpkg.out")"
}

# The calls recorded since the last dpkg run, one a line.
expect_calls() {
    local step=$1 expected=$2
    local recorded
    recorded=$(cat "$calls")
    [ "$recorded" = "$expected" ] ||
        fail "$step: the scripts called"$'\n'"$recorded"$'\n'"instead of"$'\n'"$expected"
}

package_state() {
    dpkg --root="$scratch" --status durovoviriv 2>/dev/null | sed -n 's/^Status: //p'
}

# A package of another version from the same contents, for an upgrade.
upgrade_deb=$work/durovoviriv_${version}+1_$arch.deb
repack=$work/repack
dpkg-deb --raw-extract "$deb" "$repack"
sed -i "s/^Version: .*/Version: ${version}+1/" "$repack/DEBIAN/control"
dpkg-deb --build --root-owner-group "$repack" "$upgrade_deb" >/dev/null

link=etc/systemd/system/multi-user.target.wants/$unit
state=var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also
config=etc/durovoviriv/durovoviriv.json

in_scratch --install "$deb"
[ "$(package_state)" = "install ok installed" ] || fail "install: the package is '$(package_state)'"
expect_calls install "deb-systemd-helper debian-installed $unit
deb-systemd-helper update-state $unit"
[ ! -e "$scratch/$link" ] && [ ! -L "$scratch/$link" ] || fail "install enabled the unit"
grep -qxF -e "/$link" -e "$scratch/$link" "$scratch/$state" 2>/dev/null ||
    fail "install did not record the unit's enable link: $(cat "$scratch/$state" 2>&1)"

# The operator's set-up: the configuration from the example, the unit enabled.
install -m 0600 "$scratch/usr/share/doc/durovoviriv/durovoviriv.json" "$scratch/$config"
echo '"edited by the operator"' >>"$scratch/$config"
cp -p "$scratch/$config" "$work/config.before"
if command -v systemctl >/dev/null; then
    "$(command -v systemctl)" --root="$scratch" --quiet enable "$unit"
else
    mkdir -p "$(dirname "$scratch/$link")"
    ln -s "/usr/lib/systemd/system/$unit" "$scratch/$link"
fi
[ -L "$scratch/$link" ] || fail "the operator's enable made no link"

in_scratch --install "$upgrade_deb"
[ "$(package_state)" = "install ok installed" ] || fail "upgrade: the package is '$(package_state)'"
expect_calls upgrade "deb-systemd-helper debian-installed $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit
deb-systemd-helper update-state $unit"
[ -L "$scratch/$link" ] || fail "upgrade: the unit is no longer enabled"
cmp -s "$scratch/$config" "$work/config.before" || fail "upgrade changed the configuration"

in_scratch --remove durovoviriv
[ "$(package_state)" = "deinstall ok config-files" ] ||
    fail "remove: the package is '$(package_state)', so a purge would not find it"
expect_calls remove "deb-systemd-helper disable $unit"
[ ! -L "$scratch/$link" ] || fail "remove left the enable link $link"
[ ! -e "$scratch/usr/bin/durovoviriv" ] || fail "remove left the executable"
cmp -s "$scratch/$config" "$work/config.before" || fail "remove changed the configuration"
[ "$(stat -c '%a %U' "$scratch/$config")" = "600 root" ] ||
    fail "remove changed the configuration's mode: $(stat -c '%a %U' "$scratch/$config")"

# Installed again after the remove: the documented choice is that the unit stays disabled (the
# remove disabled it; enabling it again is the operator's), and the configuration is kept. The
# helper still knows the unit from before, asks whether it was enabled, and finds it was not.
in_scratch --install "$deb"
[ "$(package_state)" = "install ok installed" ] ||
    fail "install after remove: the package is '$(package_state)'"
expect_calls "install after remove" "deb-systemd-helper debian-installed $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper update-state $unit"
[ ! -e "$scratch/$link" ] && [ ! -L "$scratch/$link" ] ||
    fail "install after remove enabled the unit again"
cmp -s "$scratch/$config" "$work/config.before" ||
    fail "install after remove changed the configuration"
in_scratch --remove durovoviriv
[ ! -L "$scratch/$link" ] || fail "the second remove left the enable link $link"

# The logs that systemd made for the service's own user.
mkdir -p "$scratch/var/log/private/durovoviriv"
echo "a line" >"$scratch/var/log/private/durovoviriv/durovoviriv.log"
ln -s private/durovoviriv "$scratch/var/log/durovoviriv"

in_scratch --purge durovoviriv
[ -z "$(package_state)" ] || fail "purge: the package is still '$(package_state)'"
expect_calls purge "deb-systemd-helper purge $unit"
left=$(cd "$scratch" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' \
    -printf '%P\n')
[ -z "$left" ] || fail "purge left:"$'\n'"$left"
for gone in etc/durovoviriv var/log/durovoviriv var/log/private/durovoviriv; do
    [ ! -e "$scratch/$gone" ] && [ ! -L "$scratch/$gone" ] || fail "purge left $gone"
done
grep -q 'kept' "$work/dpkg.out" && fail "purge spoke of something kept: $(cat "$work/dpkg.out")"

# A purge straight after install, with a file of the operator's own beside the
# configuration: the configuration goes, that file and the folder stay, and a message names it.
in_scratch --install "$deb"
install -m 0600 "$scratch/usr/share/doc/durovoviriv/durovoviriv.json" "$scratch/$config"
echo "notes" >"$scratch/etc/durovoviriv/notes.txt"
in_scratch --purge durovoviriv
[ -z "$(package_state)" ] || fail "purge after install: the package is still '$(package_state)'"
expect_calls "purge after install" "deb-systemd-helper disable $unit
deb-systemd-helper purge $unit"
[ "$(ls -A "$scratch/etc/durovoviriv" 2>&1)" = notes.txt ] ||
    fail "purge with the operator's file: /etc/durovoviriv holds $(ls -A "$scratch/etc/durovoviriv" 2>&1)"
grep -A1 '/etc/durovoviriv was kept' "$work/dpkg.out" | grep -q '^  notes.txt$' ||
    fail "purge did not name the file it kept: $(cat "$work/dpkg.out")"

# --- The scripts and a running systemd ---

# systemd counts as running when /run/systemd/system exists; a mount namespace of the check's
# own gets an empty /run with or without that folder, so the machine's /run is never touched.
# The scripts run as dpkg runs them on this machine (no DPKG_ROOT). systemctl is a stub that
# records its calls and knows whether the service runs; deb-systemd-invoke is the real one.
# deb-systemd-helper only records here: it would act on this machine's /etc. A policy-rc.d
# that forbids starting services (as in containers) is replaced by one that allows it.
cat >"$stubs/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$calls"
case "\$*" in
*try-restart*) [ "\$SERVICE_RUNNING" = yes ] && echo "(restarted)" >>"$calls" ;;
esac
exit 0
EOF
cat >"$stubs/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$calls"
case "\$1" in debian-installed | was-enabled | --quiet) exit 1 ;; esac
EOF
printf '#!/bin/sh\nexit 0\n' >"$stubs/policy-rc.d"
chmod 755 "$stubs/policy-rc.d"
cp "$control/postinst" "$control/prerm" "$control/postrm" "$work/" 2>/dev/null
rm -f "$stubs/deb-systemd-invoke"
if [ ! -f "$work/postinst" ] || [ ! -f "$work/prerm" ] || [ ! -f "$work/postrm" ]; then
    fail "no maintainer scripts to run"
elif ! command -v deb-systemd-invoke >/dev/null; then
    echo "SKIP: deb-systemd-invoke is not installed: the scripts' calls to systemd are not checked"
elif ! unshare --mount true 2>/dev/null; then
    echo "SKIP: no mount namespace here: the scripts' calls to systemd are not checked"
else
    # systemd running | service running | script and arguments | calls to systemd
    cases=(
        "yes|no|postinst configure|systemctl --system daemon-reload"
        "yes|no|postinst configure $version|systemctl --system daemon-reload
systemctl try-restart $unit"
        "yes|yes|postinst configure $version|systemctl --system daemon-reload
systemctl try-restart $unit
(restarted)"
        "yes|yes|prerm remove|systemctl stop $unit"
        "yes|yes|prerm upgrade ${version}+1|"
        "yes|no|postrm remove|systemctl --system daemon-reload"
        "yes|no|postrm purge|"
        "yes|yes|postrm upgrade ${version}+1|"
        "no|no|postinst configure $version|"
        "no|yes|prerm remove|"
        "no|no|postrm remove|"
    )
    for case in "${cases[@]}"; do
        IFS='|' read -r systemd running command expected <<<"${case%%$'\n'*}"
        [[ $case == *$'\n'* ]] && expected=$expected$'\n'${case#*$'\n'}
        : >"$calls"
        # shellcheck disable=SC2016
        out=$(SERVICE_RUNNING=$running PATH_STUBS=$stubs PATH=$stubs:$PATH DPKG_MAINTSCRIPT_PACKAGE=durovoviriv \
            unshare --mount sh -c '
                mount -t tmpfs scratch /run || exit 99
                if [ -e /usr/sbin/policy-rc.d ]; then
                    mount --bind "$PATH_STUBS/policy-rc.d" /usr/sbin/policy-rc.d || exit 99
                fi
                [ "$1" = yes ] && mkdir -p /run/systemd/system
                shift
                script=$1
                shift
                exec sh "$script" "$@"' check "$systemd" $work/$command 2>&1) ||
            fail "systemd $systemd, $command: ended with $?: $out"
        recorded=$(grep -v '^deb-systemd-helper' "$calls")
        [ "$recorded" = "$expected" ] ||
            fail "systemd $systemd, service running $running, $command: called"$'\n'"$recorded"$'\n'"instead of"$'\n'"$expected"
    done
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "install and package: all checks passed"
