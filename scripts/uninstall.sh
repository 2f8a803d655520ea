#!/bin/sh
# Takes away what `cmake --install` put in place: every file listed in the build folder's
# install_manifest.txt, then the folders of its own (named durovoviriv) and the folders that
# the install made (install_folders.txt, the parents of its files that did not exist before),
# each only once it is empty. The configuration folder /etc/durovoviriv stays while it holds a
# configuration; the script says so. DESTDIR is honoured as by `cmake --install`.
#   sh scripts/uninstall.sh [build folder, default build]
set -eu

build=${1:-build}
manifest=$build/install_manifest.txt
made=$build/install_folders.txt
root=${DESTDIR:-}
if [ ! -f "$manifest" ]; then
    echo "uninstall: $manifest is missing: nothing was installed from $build" >&2
    exit 1
fi

folders=/etc/durovoviriv
while IFS= read -r file || [ -n "$file" ]; do
    [ -n "$file" ] || continue
    if [ -e "$root$file" ] || [ -L "$root$file" ]; then
        rm -f "$root$file"
        echo "Removed: $root$file"
    fi
    folder=$(dirname "$file")
    [ "$(basename "$folder")" = durovoviriv ] && folders="$folders $folder"
done <"$manifest"

for folder in $folders; do
    [ -d "$root$folder" ] || continue
    if rmdir "$root$folder" 2>/dev/null; then
        echo "Removed: $root$folder"
    else
        echo "Kept: $root$folder, which holds:" $(ls -A "$root$folder")
    fi
done

# The folders the install made, deepest first (in byte order a folder sorts before whatever it
# holds), each once it is empty; those still holding something stay in the list, for the next
# uninstall.
[ -f "$made" ] || exit 0
exec 3>&1
kept=$(LC_ALL=C sort -ru "$made" | while IFS= read -r folder || [ -n "$folder" ]; do
    [ -n "$folder" ] && [ -d "$root$folder" ] || continue
    if rmdir "$root$folder" 2>/dev/null; then
        echo "Removed: $root$folder" >&3
    else
        printf '%s\n' "$folder"
    fi
done)
printf '%s' "$kept" >"$made"
