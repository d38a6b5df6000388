#!/usr/bin/env bash
# Makes the folder that a host's plugin directory takes, and its archive:
#   tools/package/package.sh BUILD_DIR OUT_DIR
# OUT_DIR/graphite/ holds plugin.json, the executable, LICENSE and lib/ with every shared library the
# executable loads beyond those of glibc (the libc6 package), libstdc++ and libgcc included; the
# executable finds them through its run path $ORIGIN/lib. OUT_DIR/graphite-VERSION.linux-ARCH.tar.gz
# is that folder.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$1 out=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
exe=$build/src/graphite-plugin
for f in "$exe" "$build/plugin.json"; do
  [ -f "$f" ] || { echo "package: $f is missing; build first" >&2; exit 1; }
done
if ! readelf -d "$exe" | grep -q 'Library rpath: \[\$ORIGIN/lib\]'; then
  echo "package: $exe has no run path \$ORIGIN/lib" >&2
  exit 1
fi

version=$("$exe" -version)
arch=$(dpkg --print-architecture)
folder=$out/graphite
rm -rf "$folder"
mkdir -p "$folder/lib"
install -m 0755 "$exe" "$folder/graphite-plugin"
install -m 0644 "$build/plugin.json" "$folder/plugin.json"
install -m 0644 "$src/LICENSE" "$folder/LICENSE"
grep -q "\"version\": \"$version\"" "$folder/plugin.json" || {
  echo "package: plugin.json does not carry version $version" >&2
  exit 1
}

# glibc's own libraries are the host system's; everything else travels with the plugin.
declare -A from_glibc=()
while read -r path; do
  from_glibc[$(basename "$path")]=1
done < <(dpkg -L libc6 | grep -E '\.so(\.|$)')

copied=0
while read -r name arrow path _; do
  [ "$arrow" = "=>" ] || continue
  case $path in /*) ;; *) echo "package: $name is not found" >&2; exit 1 ;; esac
  [ -n "${from_glibc[$name]:-}" ] && continue
  install -m 0644 "$(readlink -f "$path")" "$folder/lib/$name"
  copied=$((copied + 1))
done < <(ldd "$exe")

archive=$out/graphite-$version.linux-$arch.tar.gz
rm -f "$archive"
tar -C "$out" --sort=name --owner=0 --group=0 --numeric-owner -czf "$archive" graphite
echo "package: $folder ($copied libraries) and $archive"
