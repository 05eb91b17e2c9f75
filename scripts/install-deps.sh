#!/usr/bin/env bash
# Installs everything Kestrune needs to build, run and test on Debian 12, then the page's npm packages; with
# --tests also the npm packages of the tool servers that the tests start (which the app never needs).
# Safe to run again: apt-get skips what is present, npm ci is skipped while the lock file (and the page's patches of
# its packages) are unchanged.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

for_tests=false
for arg in "$@"; do
  case "$arg" in
    --tests) for_tests=true ;;
    *)
      echo "usage: $0 [--tests]" >&2
      exit 2
      ;;
  esac
done

# Build tools and libraries (keep one package per line so later additions merge cleanly).
PACKAGES=(
  build-essential
  cmake
  ninja-build
  mold
  lld
  pkg-config
  clang
  clang-format
  git
  ca-certificates
  nodejs
  npm
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libre2-dev
  libicu-dev
  libcmark-dev
  libpoppler-cpp-dev
  libzip-dev
  libpugixml-dev
  libgumbo-dev
  libbrotli-dev
  libpng-dev
  zlib1g-dev
  libsecret-1-dev
  libsodium-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  python3-faiss
  libxml2-dev
  mupdf-tools
  python3-numpy
  brotli
  xvfb
  xauth
  xdotool
  xclip
  x11-utils
  webkit2gtk-driver
  dbus
  dbus-x11
  at-spi2-core
  python3
  fonts-noto-cjk
  fonts-noto-color-emoji
  fonts-dejavu-core
  fonts-inter
  imagemagick
  xdg-utils
  pandoc
  libreoffice-writer-nogui
  unzip
  zip
  gnome-keyring
  clang-19
  libclang-rt-19-dev
  llvm-19
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node/npm may come from elsewhere (nvm, NodeSource); only ask Debian for them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi

# What an install in the current folder is made from: the lock file and the patches of packages (patches/, which
# npm ci's postinstall applies), so that a changed patch installs anew too.
install_state() {
  cat package-lock.json
  if [[ -d patches ]]; then
    find patches -type f -print0 | sort -z | xargs -0r sha256sum
  fi
}

# Runs npm ci in the current folder unless it was run there for the same lock file and patches.
npm_ci_if_changed() {
  local stamp=node_modules/.kestrune-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s <(install_state) "$stamp"; then
    npm ci --no-audit --no-fund
    install_state >"$stamp"
  fi
}

# The page's packages.
cd "$here/frontend"
npm_ci_if_changed

# Tool servers from the npm registry that the tests start as real peers.
if $for_tests; then
  cd "$here/tests/fixtures/mcp"
  npm_ci_if_changed
fi
