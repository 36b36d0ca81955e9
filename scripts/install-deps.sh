#!/usr/bin/env bash
# Installs every system package the project needs, from Debian 12's archive.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  capnproto libcapnp-dev liblz4-dev nlohmann-json3-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  llvm-14-dev zlib1g-dev libncurses-dev libzstd-dev libxml2-dev libedit-dev libffi-dev
  mpich libmpich-dev
  pybind11-dev python3-dev python3-pybind11 python3-torch python3-numpy python3-pytest python3-hypothesis
  libtcc-dev tcc wabt libfmt-dev libspdlog-dev
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
