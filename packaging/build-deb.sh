#!/usr/bin/env bash
# Builds the Debian package from a built tree:
#   build-deb.sh BUILD_DIR STAGE_DIR OUTPUT.deb
# Installs the package's component into STAGE_DIR with prefix /usr (stripped), adds the
# control files (control with the shared-library dependencies dpkg-shlibdeps finds,
# conffiles, md5sums, maintainer scripts) and runs dpkg-deb. Needs ZEL_VERSION and
# ZEL_PACKAGING_DIR in the environment (the build sets them).
set -euo pipefail

build=$1
stage=$2
out=$3
: "${ZEL_VERSION:?}" "${ZEL_PACKAGING_DIR:?}"
pkgdir=$ZEL_PACKAGING_DIR

for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "build-deb: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

rm -rf "$stage"
mkdir -p "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --component zel-proxy-deb --strip >/dev/null

# Directories 0755, files 0644, programs and maintainer scripts 0755, whatever the umask.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/zel-proxy" "$stage/usr/bin/zel-ctl"

mkdir -p "$stage/DEBIAN"
install -m 0755 "$pkgdir/postinst" "$pkgdir/prerm" "$pkgdir/postrm" "$stage/DEBIAN/"
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) > "$stage/DEBIAN/conffiles"

# The libraries the programs link, as package dependencies. dpkg-shlibdeps wants a
# debian/control in its working directory; libruptor.so is the package's own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: zel-proxy\n\nPackage: zel-proxy\nArchitecture: amd64\n' > "$work/debian/control"
deps=$(cd "$work" && dpkg-shlibdeps -O --ignore-missing-info -l"$stage/usr/lib/zel-proxy" \
         "$stage/usr/bin/zel-proxy" "$stage/usr/bin/zel-ctl" 2>/dev/null |
       sed -n 's/^shlibs:Depends=//p')

installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<CONTROL
Package: zel-proxy
Version: ${ZEL_VERSION}
Architecture: amd64
Maintainer: zel-proxy developers <packages@zel-proxy.invalid>
Installed-Size: ${installed_size}
Depends: ${deps:+$deps, }adduser, procps
Section: net
Priority: optional
Homepage: https://zel-proxy.invalid/
Description: flow export agent for NetFlow/IPFIX
 zel-proxy runs next to routers and receives their NetFlow/IPFIX datagrams over
 UDP. It judges each sender against allow and block lists, batches each
 tenant's datagrams and posts them, optionally Zstandard-compressed, to the
 tenant's cloud data endpoint. It can mirror datagrams to a second collector,
 proxies devices' HTTP requests, and serves JSON-RPC management (zel-ctl) and
 Prometheus metrics.
 .
 The package runs the agent as the systemd service zel-proxy under the
 system user zel-proxy, with only the capabilities its features need.
CONTROL

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
   xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
echo "build-deb: $out"
