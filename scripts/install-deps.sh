#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and a
# static libzstd with the legacy v0.4+ decoders built from Debian's own source package.
# Idempotent and non-interactive; run as root on Debian 12.
#   --browser  also what the browser tests need: Debian's Chromium, Node.js and npm, and the
#              pinned playwright-core (tests/browser/package-lock.json) in $PREFIX/browser.
#   --fuzz     also what the fuzz build needs: clang, libFuzzer and the sanitizer runtimes, and
#              the symbolizer for readable reports.
#   --arm64    also the cross build for 64-bit ARM (cmake/toolchain-aarch64-linux-gnu.cmake): the
#              aarch64-linux-gnu compiler, qemu-user-static to run the arm64 tests, the arm64
#              multiarch -dev packages, and in $PREFIX/arm64 the arm64 libzstd and yaml-cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

browser=no
fuzz=no
arm64=no
for arg in "$@"; do
  case "$arg" in
    --browser) browser=yes ;;
    --fuzz) fuzz=yes ;;
    --arm64) arm64=yes ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
PREFIX=${TAVRILO_DEPS_PREFIX:-/opt/tavrilo-deps}

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev
  libzip-dev zipcmp zipmerge ziptool libbz2-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zip unzip bzip2 zstd python3 iproute2 procps curl util-linux
  docker.io docker-registry apache2-utils busybox-static
  wireguard-tools wireguard-go jq openssh-server openssh-client strace
)
if [ "$fuzz" = yes ]; then
  packages+=(clang-14 libclang-rt-14-dev llvm-14)
fi

if [ "$browser" = yes ]; then
  packages+=(chromium)
  # A Node.js from elsewhere (with its own npm) is fine; otherwise Debian's.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

# install_missing PACKAGE...: installs those that are not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}
install_missing "${packages[@]}"

# Static libzstd with ZSTD_LEGACY_LEVEL=4: Debian's binary package decodes only v0.5 and later.
# build_legacy_zstd PREFIX [cmake arguments...]: builds it from Debian's source package.
build_legacy_zstd() {
  local prefix=$1; shift
  [ -f "$prefix/lib/libzstd.a" ] && [ -f "$prefix/.legacy4" ] && return 0
  if ! grep -rqs 'deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        > /etc/apt/sources.list.d/tavrilo-src.sources
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/tavrilo-src.list
    fi
  fi
  apt-get update -q
  local work
  work=$(mktemp -d)
  # Try every source version the archive lists: a mirror may hold the newest one's
  # index but not its files.
  local fetched=no v
  for v in "" $(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -ru); do
    if (cd "$work" && apt-get source -q "libzstd${v:+=$v}" >/dev/null 2>&1); then fetched=yes; break; fi
    rm -rf "${work:?}"/*
  done
  [ "$fetched" = yes ] || { echo "could not fetch libzstd's source package" >&2; exit 1; }
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)
  [ -n "$src" ] || { echo "libzstd source not found" >&2; exit 1; }
  cmake -S "$src/build/cmake" -B "$work/build" -G Ninja "$@" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DZSTD_LEGACY_SUPPORT=ON -DZSTD_LEGACY_LEVEL=4 \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF >/dev/null
  cmake --build "$work/build" >/dev/null
  cmake --install "$work/build" >/dev/null
  touch "$prefix/.legacy4"
  rm -rf "$work"
}
build_legacy_zstd "$PREFIX"

if [ "$arm64" = yes ]; then
  ARM64_PREFIX=$PREFIX/arm64
  # The arm64 libraries must have the same versions as the host's copies of the same packages
  # (multiarch), so installing them may upgrade the host's within the release.
  dpkg --print-foreign-architectures | grep -qx arm64 || { dpkg --add-architecture arm64; apt-get update -q; }
  arm64_packages=(
    g++-aarch64-linux-gnu qemu-user-static
    libboost1.81-dev:arm64 libboost-url1.81-dev:arm64 libssl-dev:arm64
    libspdlog-dev:arm64 libfmt-dev:arm64 libzip-dev:arm64 libbz2-dev:arm64 zlib1g-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64
  )
  install_missing "${arm64_packages[@]}"

  # yaml-cpp's -dev package is not co-installable across architectures: unpack the arm64 one
  # (and its library) into a private root, which the toolchain file points at.
  yaml_version=$(dpkg-query -W -f='${Version}' libyaml-cpp-dev)
  if [ ! -f "$ARM64_PREFIX/root/.yaml-cpp-$yaml_version" ]; then
    work=$(mktemp -d)
    (cd "$work" && apt-get download -q "libyaml-cpp-dev:arm64=$yaml_version" \
      "$(dpkg-query -W -f='${Depends}' libyaml-cpp-dev | sed -n 's/^\(libyaml-cpp[^ ]*\).*/\1/p'):arm64=$yaml_version")
    rm -rf "$ARM64_PREFIX/root"
    mkdir -p "$ARM64_PREFIX/root"
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$ARM64_PREFIX/root"; done
    touch "$ARM64_PREFIX/root/.yaml-cpp-$yaml_version"
    rm -rf "$work"
  fi

  build_legacy_zstd "$ARM64_PREFIX" --toolchain "$PWD/cmake/toolchain-aarch64-linux-gnu.cmake"
  echo "arm64 cross build ready (libzstd and yaml-cpp in $ARM64_PREFIX)"
fi
# playwright-core drives the installed Chromium; it never downloads a browser of its own.
if [ "$browser" = yes ] && ! cmp -s tests/browser/package-lock.json "$PREFIX/browser/.installed-lock"; then
  mkdir -p "$PREFIX/browser"
  cp tests/browser/package.json tests/browser/package-lock.json "$PREFIX/browser/"
  (cd "$PREFIX/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
  cp tests/browser/package-lock.json "$PREFIX/browser/.installed-lock"
fi

echo "dependencies ready (libzstd with legacy level 4 in $PREFIX)"
