#!/usr/bin/env bash
# Builds keyfilter on Debian 12, installing the Debian packages it needs.
# ./build.sh --help lists the commands.
set -euo pipefail
cd "$(dirname "$0")"

is_root() { [ "$(id -u)" -eq 0 ]; }
has_sudo() { command -v sudo >/dev/null; }

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
    if is_root; then
        "$@"
    elif has_sudo; then
        sudo "$@"
    else
        echo "build.sh: $* needs root; run this as root (sudo is not installed)" >&2
        exit 1
    fi
}

# Installs the packages that are not installed yet.
need() {
    local missing=() p
    for p in "$@"; do
        grep -q '^install ok installed$' <<<"$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null)" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== Installing Debian packages: ${missing[*]}"
    echo "   (through apt, a minute or more; its output is shown if it fails)"
    local log
    log=$(mktemp)
    if ! { as_root apt-get update -qq &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}"; } >"$log" 2>&1; then
        # All of it: the reason may be anywhere in apt's output.
        cat "$log" >&2
        rm -f "$log"
        echo "build.sh: installing the packages failed: ${missing[*]}" >&2
        exit 1
    fi
    rm -f "$log"
}

build_packages=(g++ cmake make pkg-config libevdev-dev libudev-dev libsystemd-dev)
# What the tests use:
# - the unit tests: GoogleTest and GoogleMock;
# - the install checks: mandoc, man-db (systemd-analyze verify runs man),
#   systemd, udev, dpkg-dev and file (cpack's shlibdeps and strip), lintian;
# - the fuzz targets and static checks: clang, its runtimes, clang-tidy,
#   cppcheck, valgrind;
# - the real-kernel tests: Debian's kernel under QEMU, with a busybox
#   initramfs and udevd in the guest;
# - the systemd guest: an image made once with debootstrap and mke2fs;
# - the RPM and Arch packages: rpmbuild, rpmlint and makepkg.
test_packages=(libgtest-dev libgmock-dev
    mandoc man-db systemd udev dpkg-dev file lintian
    clang libclang-rt-14-dev clang-tidy cppcheck valgrind
    qemu-system-x86 busybox-static cpio xz-utils zstd
    debootstrap e2fsprogs
    rpm rpmlint makepkg pacman-package-manager fakeroot libarchive-tools)
# interception-tools is used by the guest tests too, but installed it would
# enable udevmon.service on this machine: tests/vm/run unpacks it into the
# test cache instead.

usage() {
    cat <<'USAGE'
usage: ./build.sh COMMAND
  run [--for SECONDS] [-v]... DEVICE
                      build keyfilter (build/run/keyfilter), then run it on DEVICE
                      (through sudo when you are not root); --for ends it by itself
                      after SECONDS, a safe first try
  keyfilterctl ARG... build, then run keyfilterctl from the tree: keyfilterctl check
                      DEVICE tells whether keyfilter is for that keyboard
  install             build the Debian package, then install it with apt
  check               build, then run the unit and command-line tests: no guest, no
                      root for the tests, about a minute (installs the build packages
                      and GoogleTest through sudo when they are missing)
  test                build, then run every test, as CI does: installs what the tests
                      need through sudo, boots emulated guests, 13 to 21 minutes
  help, --help        this text
USAGE
}

jobs=$(nproc)

# Configures and builds one build folder, saying what it does: a line per
# stage and CMake's progress lines, its whole output in DIR/build.log.
build_stage() {
    local dir=$1
    shift
    mkdir -p "$dir"
    echo "== Configuring $dir (cmake)"
    if ! cmake -S . -B "$dir" "$@" >"$dir/build.log" 2>&1; then
        cat "$dir/build.log" >&2
        exit 1
    fi
    echo "== Compiling in $dir ($jobs jobs)"
    set +e
    cmake --build "$dir" -j "$jobs" 2>&1 | tee -a "$dir/build.log" |
        grep --line-buffered -E '^\[ *[0-9]+%\] (Built target|Linking)' | sed -u 's/^/   /'
    local statuses=("${PIPESTATUS[@]}")
    set -e
    if [ "${statuses[0]}" -ne 0 ]; then
        echo "build.sh: the build in $dir failed; the end of $dir/build.log:" >&2
        tail -n 40 "$dir/build.log" >&2
        exit 1
    fi
}

failed_stages=0
total_passed=0
total_failed=0

# Runs one ctest stage with its whole output in a log, and shows its summary:
# the counts, and for a failure the failed tests and where to read more.
ctest_stage() {
    local log=$1
    shift
    local status=0
    ctest "$@" --output-on-failure >"$log" 2>&1 || status=$?
    local summary passed failed
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if [ -z "$summary" ]; then
        echo "   no test summary; the last lines of $log:"
        tail -n 20 "$log" | cut -c 1-120 | sed 's/^/   /'
        failed_stages=$((failed_stages + 1))
        total_failed=$((total_failed + 1))
        return 0
    fi
    failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    passed=$(($(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/') - failed))
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    echo "   $summary"
    if [ "$status" -ne 0 ]; then
        failed_stages=$((failed_stages + 1))
        sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' |
            sed -E 's/^\s+//; s/ +# GetParam\(\).*\(/ (/' | cut -c 1-116 | sed 's/^/   FAILED: /'
        echo "   whole output: $log"
    fi
}

case "${1:-}" in
help | --help | -h)
    usage
    exit 0
    ;;
run)
    shift
    case "${1:-}" in
    help | --help | -h)
        echo "usage: ./build.sh run [--for SECONDS] [-v]... DEVICE: build build/run/keyfilter and run"
        echo "  it on DEVICE; --for ends it by itself, in order, after SECONDS (a safe first try)."
        echo "  ls -l /dev/input/by-path/ shows the keyboards; the manual: man install/keyfilter.8"
        echo "  KEYFILTER_BIN=PATH runs that keyfilter instead of building one."
        exit 0
        ;;
    esac
    # Options anywhere on the line: --for SECONDS and -v before or after the
    # device; anything else is said to be wrong before anything is done.
    trial=
    device=
    options=()
    while [ $# -gt 0 ]; do
        case "$1" in
        --for)
            trial=${2:-}
            if ! [[ "$trial" =~ ^[1-9][0-9]*$ ]]; then
                echo "build.sh run: --for takes a number of seconds, such as --for 60" >&2
                exit 2
            fi
            shift 2
            ;;
        -v)
            options+=(-v)
            shift
            ;;
        -*)
            echo "build.sh run: no option $1 (./build.sh run --help lists them)" >&2
            exit 2
            ;;
        *)
            if [ -n "$device" ]; then
                echo "build.sh run: one keyboard at a time: $device, then $1" >&2
                exit 2
            fi
            device=$1
            shift
            ;;
        esac
    done
    if [ -z "$device" ]; then
        echo "build.sh run: no keyboard given: ./build.sh run [--for SECONDS] [-v] DEVICE, for example" >&2
        echo "  ./build.sh run --for 60 /dev/input/by-path/platform-i8042-serio-0-event-kbd" >&2
        echo "  (ls -l /dev/input/by-path/ shows the keyboards)" >&2
        exit 2
    fi
    if [ ! -e "$device" ]; then
        echo "build.sh run: $device does not exist (ls -l /dev/input/by-path/ shows the keyboards)" >&2
        exit 2
    fi
    keyfilter=${KEYFILTER_BIN:-}
    if [ -z "$keyfilter" ]; then
        need "${build_packages[@]}"
        build_stage build/run -DCMAKE_BUILD_TYPE=Release -DKEYFILTER_TESTS=OFF
        keyfilter=build/run/keyfilter
    fi
    command=("$keyfilter" "${options[@]}" "$device")
    if ! is_root && ! { [ -r "$device" ] && [ -r /dev/uinput ] && [ -w /dev/uinput ]; }; then
        if ! has_sudo; then
            echo "build.sh run: keyfilter needs read access to $device and read-write access to /dev/uinput; run it as root (sudo is not installed)" >&2
            exit 1
        fi
        command=(sudo "${command[@]}")
    fi
    # How to get the keyboard back, said before keyfilter may take it.
    echo "== Starting keyfilter on $device: once it has taken the keyboard, what you type goes"
    echo "   through keyfilter's clone."
    if [ -n "$trial" ]; then
        echo "   A trial: keyfilter ends by itself in $trial s and gives the keyboard back."
    fi
    echo "   To end it: Ctrl+C here (typed on any keyboard), or from another terminal or over ssh:"
    echo "   sudo pkill -x keyfilter. If nothing you type shows up, that works too; unplugging the"
    echo "   keyboard ends it as well."
    if [ -z "$trial" ]; then
        exec "${command[@]}"
    fi
    # In the foreground, so that Ctrl+C still reaches keyfilter; the status
    # is keyfilter's own (0 for its ordered stop), not timeout's. Its lines
    # are kept too (tee ignores Ctrl+C), to say at the end whether it ever
    # took the keyboard: its last line then carries what it changed.
    log=$(mktemp)
    status=0
    timeout --foreground --preserve-status -s TERM "$trial" "${command[@]}" | tee -i "$log" ||
        status=${PIPESTATUS[0]}
    last=$(tail -n 1 "$log")
    rm -f "$log"
    if grep -qE '; [0-9]+ burst presses written late' <<<"$last"; then
        echo "== The trial of $trial s is over: keyfilter ended (status $status) and the keyboard is yours again."
    else
        echo "== The trial of $trial s is over: keyfilter ended (status $status) before it took the keyboard, which was never taken."
    fi
    [ "$status" -eq 0 ] || exit "$status"
    exit 0
    ;;
keyfilterctl)
    # keyfilterctl from the tree, before anything is installed: check above
    # all. It asks for root itself (sudo) where it needs it.
    shift
    need "${build_packages[@]}"
    build_stage build/run -DCMAKE_BUILD_TYPE=Release -DKEYFILTER_TESTS=OFF
    exec build/run/ctl/keyfilterctl "$@"
    ;;
install)
    need "${build_packages[@]}" dpkg-dev file
    build_stage build/run -DCMAKE_BUILD_TYPE=Release -DKEYFILTER_TESTS=OFF
    rm -f build/run/keyfilter_*.deb
    (cd build/run && cpack -G DEB >cpack.log 2>&1) || { cat build/run/cpack.log >&2; exit 1; }
    deb=$(ls "$PWD"/build/run/keyfilter_*.deb)
    echo "== Installing $deb"
    # apt, not dpkg -i: it also installs what the package depends on.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb"
    ;;
check)
    # What a developer runs between changes: no guest, and no root for the
    # tests themselves; what they need is installed first (through sudo).
    need "${build_packages[@]}" libgtest-dev libgmock-dev
    echo "== Unit and command-line tests (build/check)"
    # Unoptimised: it compiles in half the time, and the tests take no longer.
    cmake -S . -B build/check -DCMAKE_BUILD_TYPE=Debug -DKEYFILTER_WERROR=ON >/dev/null
    cmake --build build/check -j "$jobs" --target filter_tests ctl_tests command_line_tests pipe_tests \
        keyfilter keyfilter-pipe >/dev/null
    ctest_stage build/check/ctest.log --test-dir build/check -L 'unit|cli' -j "$jobs"
    echo "build.sh: ${total_passed} passed, ${total_failed} failed"
    [ "$failed_stages" -eq 0 ]
    ;;
test)
    # Root is needed to install packages and for the guests' set-up; say so
    # at once rather than after the build.
    if ! is_root && ! has_sudo; then
        echo "build.sh test: needs root to install packages and run the guests; run it as root (sudo is not installed)" >&2
        exit 1
    fi
    need "${build_packages[@]}" "${test_packages[@]}"
    echo "== Stage 1/3: unit and command-line tests under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)"
    cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKEYFILTER_WERROR=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
        >/dev/null
    cmake --build build/asan -j "$jobs" >/dev/null
    ctest_stage build/asan/ctest.log --test-dir build/asan -L 'unit|cli' -j "$jobs"

    cmake -S . -B build/test -DKEYFILTER_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build build/test -j "$jobs" >/dev/null
    seconds=$(sed -n 's/^KEYFILTER_FUZZ_SECONDS:STRING=//p' build/test/CMakeCache.txt)
    echo "== Stage 2/3: fuzz targets, ${seconds} s each (build/test)"
    ctest_stage build/test/ctest-fuzz.log --test-dir build/test -L fuzz -V
    grep -E '^[0-9]+: [a-z_]+_fuzz: ' build/test/ctest-fuzz.log | sed -E 's/^[0-9]+: /   /' |
        awk '!seen[$0]++' | cut -c 1-120

    echo "== Stage 3/3: unit, cli, install, valgrind, lint, the real-kernel guest and the systemd guest (build/test)"
    ctest_stage build/test/ctest.log --test-dir build/test -LE fuzz -j "$jobs"
    sed -n '/^Label Time Summary:/,/^$/p' build/test/ctest.log | sed '1d;/^$/d;s/^/   /'

    if [ "$failed_stages" -eq 0 ]; then
        echo "== All 3 stages passed"
    else
        echo "== $failed_stages of 3 stages FAILED"
    fi
    echo "build.sh: ${total_passed} passed, ${total_failed} failed"
    [ "$failed_stages" -eq 0 ]
    ;;
*)
    [ -n "${1:-}" ] && echo "build.sh: no command ${1}" >&2
    usage >&2
    exit 2
    ;;
esac
