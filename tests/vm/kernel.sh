# Pieces shared by the guests' runners (tests/vm/run, tests/vm/systemd_run);
# sourced, not run.

# Debian's current kernel, unpacked into CACHE, never installed. Sets
# vm_kernel_root, vm_vmlinuz, vm_kver and vm_moddir.
vm_fetch_kernel() {
    local cache=$1 kernel_pkg
    kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
    if [ -z "$kernel_pkg" ]; then
        if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; else sudo apt-get update -qq; fi
        kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
    fi
    [ -n "$kernel_pkg" ] || die "cannot tell which package linux-image-amd64 depends on"
    vm_kernel_root="$cache/$kernel_pkg"
    if [ ! -f "$vm_kernel_root/.unpacked" ]; then
        echo "vm: fetching $kernel_pkg into $cache" >&2
        rm -rf "$vm_kernel_root" "$cache"/download
        mkdir -p "$cache"/download
        (cd "$cache"/download && apt-get download "$kernel_pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) ||
            die "apt-get download $kernel_pkg failed"
        dpkg-deb -x "$cache"/download/"$kernel_pkg"_*.deb "$vm_kernel_root"
        rm -rf "$cache"/download
        touch "$vm_kernel_root/.unpacked"
    fi
    vm_vmlinuz=$(ls "$vm_kernel_root"/boot/vmlinuz-* | head -n 1)
    vm_kver=${vm_vmlinuz##*/vmlinuz-}
    vm_moddir="$vm_kernel_root/lib/modules/$vm_kver"
    [ -d "$vm_moddir" ] || die "no modules for $vm_kver in $vm_kernel_root"
}

# Copies the named modules, uncompressed, into ROOT/modules with their load
# order in ROOT/modules/order, for an initramfs's init to insmod.
vm_add_modules() {
    local root=$1 m f
    shift
    mkdir -p "$root/modules"
    : >"$root/modules/order"
    for m in "$@"; do
        f=$(find "$vm_moddir/kernel" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" -o -name "$m.ko.gz" | head -n 1)
        if [ -z "$f" ]; then
            # Not a module in this build: built into the kernel, or not needed.
            grep -q "/$m.ko" "$vm_moddir/modules.builtin" 2>/dev/null || echo "vm: note: no module $m" >&2
            continue
        fi
        case "$f" in
        *.xz) xz -dc "$f" >"$root/modules/$m.ko" ;;
        *.zst) zstd -qdc "$f" >"$root/modules/$m.ko" ;;
        *.gz) gzip -dc "$f" >"$root/modules/$m.ko" ;;
        *) cp "$f" "$root/modules/$m.ko" ;;
        esac
        echo "$m" >>"$root/modules/order"
    done
}

# The virtio transport and the 9p shares that every guest mounts.
vm_base_modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
    9pnet 9pnet_virtio netfs fscache 9p)

# Packages that only the tests use and that would change the machine if
# installed (interception-tools enables udevmon.service at boot), unpacked
# into CACHE/tools with the libraries they need, never installed. Sets
# vm_tools_bin and vm_tools_lib.
vm_unpack_tools() {
    local cache=$1 dir="$cache/tools" want
    shift
    want="$*"
    vm_tools_bin="$dir/root/usr/bin"
    vm_tools_lib="$dir/root/usr/lib/x86_64-linux-gnu"
    [ "$(cat "$dir/.unpacked" 2>/dev/null)" = "$want" ] && return 0
    echo "vm: unpacking $want into $dir (not installed)" >&2
    rm -rf "$dir"
    mkdir -p "$dir/download" "$dir/root"
    (cd "$dir/download" && apt-get download "$@" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) ||
        die "apt-get download $want failed"
    local deb
    for deb in "$dir"/download/*.deb; do
        dpkg-deb -x "$deb" "$dir/root"
    done
    rm -rf "$dir/download"
    echo "$want" >"$dir/.unpacked"
}
