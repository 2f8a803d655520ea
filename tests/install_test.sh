#!/usr/bin/env bash
# What `cmake --install` and the Debian package put in place: exactly the executable, the unit,
# the example configuration, the configuration reference and the configuration folder (root's
# only), with a unit that names the installed executable and passes `systemd-analyze verify`.
#   bash tests/install_test.sh <build folder> <version>
set -uo pipefail

build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Every file (and link) that the install puts under a prefix.
expected_files() {
    local prefix=${1#/}
    printf '%s\n' \
        "$prefix/bin/durovoviriv" \
        "$prefix/lib/systemd/system/durovoviriv.service" \
        "$prefix/share/doc/durovoviriv/configuration.md" \
        "$prefix/share/doc/durovoviriv/durovoviriv.json" | sort
}

# The unit of an installed tree: ExecStart names the installed executable, and systemd's own
# check passes inside that tree (where the executable must be), beside this machine's units.
check_unit() {
    local root=$1 prefix=$2
    local unit=$prefix/lib/systemd/system/durovoviriv.service
    local exec_start
    exec_start=$(grep '^ExecStart=' "$root$unit")
    [ "$exec_start" = "ExecStart=$prefix/bin/durovoviriv -c %d/durovoviriv -e prod" ] ||
        fail "$prefix: the unit says '$exec_start'"
    if ! command -v systemd-analyze >/dev/null; then
        echo "SKIP: systemd-analyze is not installed (scripts/install-deps.sh)"
        return
    fi
    mkdir -p "$root/lib/systemd" "$root/etc/systemd/system"
    cp -a /lib/systemd/system "$root/lib/systemd/"
    rm -f "$root/lib/systemd/system/durovoviriv.service"
    # From a prefix outside systemd's search path the unit is copied to /etc/systemd/system.
    case $prefix in
        /usr | /usr/local) ;;
        *) cp "$root$unit" "$root/etc/systemd/system/" ;;
    esac
    local verify
    verify=$(systemd-analyze verify --root="$root" durovoviriv.service 2>&1)
    local status=$?
    if [ $status -ne 0 ] || [ -n "$verify" ]; then
        fail "$prefix: systemd-analyze verify ended with $status: $verify"
    fi
}

# cmake --install into a DESTDIR, for the default prefix and another one.
for prefix in /usr/local /opt/durovoviriv; do
    root=$work/install$prefix
    if ! out=$(DESTDIR=$root cmake --install "$build" --prefix "$prefix" 2>&1); then
        fail "cmake --install --prefix $prefix: $out"
        continue
    fi
    files=$(cd "$root" && find . ! -type d -printf '%P\n' | grep -v '^etc/' | sort)
    [ "$files" = "$(expected_files "$prefix")" ] ||
        fail "cmake --install --prefix $prefix put in place:"$'\n'"$files"
    [ "$(find "$root/etc" -mindepth 1 -printf '%P\n')" = durovoviriv ] ||
        fail "$prefix: more than /etc/durovoviriv under /etc"
    mode=$(stat -c %A "$root/etc/durovoviriv")
    [ "$mode" = drwx------ ] || fail "$prefix: /etc/durovoviriv is $mode"
    [ -x "$root$prefix/bin/durovoviriv" ] || fail "$prefix: the executable is not executable"
    check_unit "$root" "$prefix"
done

# The Debian package, from the same rules, for /usr.
arch=$(dpkg --print-architecture)
deb=$work/package/durovoviriv_${version}_$arch.deb
if ! out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" 2>&1); then
    fail "cpack: $out"
elif [ ! -f "$deb" ]; then
    fail "no $(basename "$deb"); cpack made: $(ls "$work/package")"
else
    info=$(dpkg-deb --field "$deb")
    for field in "Package: durovoviriv" "Version: $version" "Architecture: $arch"; do
        grep -qx "$field" <<<"$info" || fail "the package's control has no '$field':"$'\n'"$info"
    done
    # Computed from the executable's shared libraries.
    depends=$(dpkg-deb --field "$deb" Depends)
    packages=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
    for library in libc6 libstdc++6 libsystemd0 libopus0 libssl3; do
        grep -qx "$library" <<<"$packages" || fail "Depends lacks $library: $depends"
    done
    # Installed, not enabled: no script that would enable or start the unit.
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(pre|post)(inst|rm)$')
    [ -z "$scripts" ] || fail "the package runs scripts:"$'\n'"$scripts"

    contents=$(dpkg-deb --contents "$deb")
    files=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$contents" | sort)
    [ "$files" = "$(expected_files /usr)" ] || fail "the package holds:"$'\n'"$files"
    folder=$(awk '$6 == "./etc/durovoviriv/" { print $1 " " $2 }' <<<"$contents")
    [ "$folder" = "drwx------ root/root" ] || fail "the package's /etc/durovoviriv is '$folder'"

    root=$work/unpacked
    dpkg-deb --extract "$deb" "$root"
    check_unit "$root" /usr
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "install and package: all checks passed"
