#!/bin/sh
# Takes away what `cmake --install` put in place: every file listed in the build folder's
# install_manifest.txt, then the folders of its own (named durovoviriv) that are left empty.
# The configuration folder /etc/durovoviriv stays while it holds a configuration; the script
# says so. DESTDIR is honoured as by `cmake --install`.
#   sh scripts/uninstall.sh [build folder, default build]
set -eu

build=${1:-build}
manifest=$build/install_manifest.txt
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
