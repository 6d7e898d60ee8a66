#!/usr/bin/env bash
# Builds the Debian packages into build-deb/ and checks them with lintian, which must report no
# error and no warning:
#   ieee1394-fw-updater  the updater, its launcher and menu entry, ieee1394-fw-image, the icons,
#                        the AppStream metainfo, the man pages and whatever else cmake --install
#                        installs outside the simulator's component
#   ieee1394-bus-sim     the simulated bus, for trying the updater without the hardware
# and their -dbgsym packages. The packaging is debhelper's (debian/rules). It builds a copy of the
# working tree, committed or not, in a build of its own with Debian's build flags and without the
# tests; debian/changelog is written into the copy from the version in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly OUT=$PWD/build-deb

say() { printf 'build-packages: %s\n' "$*"; }
fail() { printf 'build-packages: %s\n' "$*" >&2; exit 1; }

# The one version number and its release date, from CMakeLists.txt; the maintainer, from
# debian/control.
read_release() {
    VERSION=$(sed -n 's/^project([a-z0-9_]* VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
    RELEASE_DATE=$(sed -n 's/^set(FU_RELEASE_DATE \([0-9-]*\))$/\1/p' CMakeLists.txt)
    SOURCE=$(sed -n 's/^Source: //p' debian/control)
    MAINTAINER=$(sed -n 's/^Maintainer: //p' debian/control)
    [[ -n $VERSION && -n $RELEASE_DATE ]] ||
        fail "CMakeLists.txt: no project(... VERSION ...) or set(FU_RELEASE_DATE ...) found"
    [[ -n $SOURCE && -n $MAINTAINER ]] || fail "debian/control: no Source or Maintainer field"
}

# The files git knows of or would add, as they are now (a file deleted but not yet committed
# stays out); build output and demo/ stay out too.
existing_files() {
    local file
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            [[ -e $file || -L $file ]] && printf '%s\0' "$file"
        done
}

copy_tree() {
    rm -rf "$OUT"
    mkdir -p "$1"
    existing_files | tar --create --null --files-from=- --file=- | tar --extract --directory="$1"
}

# The release date becomes the entry's date, so that the packages (whose files dpkg dates no
# later than it) come out the same however often they are built.
write_changelog() {
    cat >"$1/debian/changelog" <<END
$SOURCE ($VERSION) unstable; urgency=medium

  * Version $VERSION, packaged from the source tree.

 -- $MAINTAINER  $(LC_ALL=C date --utc --rfc-email --date="$RELEASE_DATE")
END
}

main() {
    FU_EXTRA_PACKAGES="debhelper dpkg-dev lintian" bash scripts/install-deps.sh
    read_release
    local tree=$OUT/$SOURCE-$VERSION
    copy_tree "$tree"
    write_changelog "$tree"
    say "building $SOURCE $VERSION in $tree"
    (cd "$tree" && dpkg-buildpackage --build=binary --no-sign -j"$(nproc)")
    say "packages in build-deb/:"
    (cd "$OUT" && ls -1 ./*.deb)
    say "lintian"
    lintian --fail-on error,warning --display-info "$OUT"/*.changes
    say "lintian reports no error and no warning"
}

main "$@"
