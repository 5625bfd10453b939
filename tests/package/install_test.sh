#!/usr/bin/env bash
# Usage: install_test.sh SOURCE_FOLDER BUILT_SIFTA
#
# Builds the Debian package as the README says (a build folder of its own,
# configured for /usr, then cpack -G DEB), checks its control data (the
# project's version, the library dependencies dpkg-shlibdeps found), installs
# it into the running system with dpkg -i, runs the installed sifta --version
# and man -w sifta, looks for the completions and documents where the
# package put them, and removes the package again, leaving nothing behind.
#
# Needs root. Exits 77 (skipped) without it, without dpkg, cpack or man, and
# where a sifta is installed already under /usr (the test would replace it).
set -euo pipefail
source=${1:?usage: install_test.sh SOURCE_FOLDER BUILT_SIFTA}
built=${2:?usage: install_test.sh SOURCE_FOLDER BUILT_SIFTA}

skip() {
    echo "$*: skipped"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root"
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack man; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# One run of this test at a time on a machine: each installs the same
# package into the same system.
exec 9>/tmp/sifta-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' sifta 2>/dev/null | grep -q 'install ok installed'; then
    skip "a sifta package is installed"
fi
[ ! -e /usr/bin/sifta ] || skip "/usr/bin/sifta exists"

work=$(mktemp -d)
installed=
cleanup() {
    if [ -n "$installed" ]; then
        dpkg -r sifta >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    exit 1
}

cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DSIFTA_TESTS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j"${SIFTA_PACKAGE_JOBS:-4}" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "build"; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(find "$work/build" -maxdepth 1 -name 'sifta_*.deb')
[ -n "$deb" ] || fail "cpack made no package"

# The version is the project's, the one the built program says.
version=$("$built" --version | sed -n '1s/^sifta //p')
[ "$(dpkg-deb -f "$deb" Package)" = sifta ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libpcap0.8 libstdc++6; do
    grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done
echo "package: $(basename "$deb"), Depends: $depends"

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed=yes
[ "$(/usr/bin/sifta --version)" = "$("$built" --version)" ] || fail "installed sifta --version"
/usr/bin/sifta --version
page=$(man -w sifta) || fail "man -w sifta"
case "$page" in
/usr/share/man/man1/sifta.1 | /usr/share/man/man1/sifta.1.gz) ;;
*) man -aw sifta | grep -qxE '/usr/share/man/man1/sifta\.1(\.gz)?' || fail "man -w sifta: $page" ;;
esac
echo "man -w sifta: $page"
for file in /usr/share/doc/sifta/json.md /usr/share/doc/sifta/README.md \
    /usr/share/bash-completion/completions/sifta /usr/share/zsh/vendor-completions/_sifta \
    /usr/share/fish/vendor_completions.d/sifta.fish; do
    [ -s "$file" ] || fail "$file is not installed"
done
[ "$(cat /usr/share/bash-completion/completions/sifta)" = "$(/usr/bin/sifta --shell-completion=bash)" ] ||
    fail "the installed bash completion is not the program's"
/usr/bin/sifta --help | grep -qF /usr/share/doc/sifta/json.md || fail "--help does not name the installed json.md"

dpkg -r sifta >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=
[ ! -e /usr/bin/sifta ] || fail "/usr/bin/sifta is left after dpkg -r"
[ ! -e /usr/share/man/man1/sifta.1 ] || fail "the man page is left after dpkg -r"
echo "package test passed"
