#!/usr/bin/env bash
# Builds keyfilter on Debian 12, installing the Debian packages it needs.
#   ./build.sh run DEVICE   build, then start keyfilter on DEVICE
#   ./build.sh test         build, then run every test (what CI runs)
set -euo pipefail
cd "$(dirname "$0")"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages that are not installed yet.
need() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

build_packages=(g++ cmake make pkg-config libevdev-dev)
# The install checks need mandoc, systemd-analyze and dpkg-shlibdeps; the
# fuzz targets and static checks clang, its runtimes, clang-tidy and cppcheck;
# the
# real-kernel tests boot Debian's kernel under QEMU and run udevd and
# interception-tools there.
test_packages=(libgtest-dev libgmock-dev mandoc systemd udev dpkg-dev interception-tools
    qemu-system-x86 busybox-static cpio xz-utils
    clang libclang-rt-14-dev clang-tidy cppcheck valgrind)

jobs=$(nproc)

case "${1:-}" in
run)
    shift
    need "${build_packages[@]}"
    cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DKEYFILTER_TESTS=OFF >/dev/null
    cmake --build build/run -j "$jobs" >/dev/null
    if [ "$(id -u)" -eq 0 ]; then
        exec build/run/keyfilter "$@"
    fi
    exec sudo build/run/keyfilter "$@"
    ;;
test)
    need "${build_packages[@]}" "${test_packages[@]}"
    # Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer first.
    cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKEYFILTER_WERROR=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
        >/dev/null
    cmake --build build/asan -j "$jobs" >/dev/null
    echo 'Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer:'
    ctest --test-dir build/asan -L 'unit|cli' -j "$jobs" --output-on-failure | tail -n 6
    cmake -S . -B build/test -DKEYFILTER_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build build/test -j "$jobs" >/dev/null
    # The fuzz targets, for a bounded time each; their executions are shown.
    echo 'Fuzzing:'
    ctest --test-dir build/test -L fuzz --output-on-failure -V |
        grep -E '^[0-9]+: [a-z_]+_fuzz: |tests passed|tests failed' | awk '!seen[$0]++'
    # Then everything else, on the build that users run; its summary ends the
    # output.
    ctest --test-dir build/test -LE fuzz -j "$jobs" --output-on-failure
    ;;
*)
    echo "usage: $0 run DEVICE | $0 test" >&2
    exit 2
    ;;
esac
