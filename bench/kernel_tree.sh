#!/bin/sh
# Installs the peers and the tree of the search benchmarks (bench/grep.cpp, bench/glob.cpp):
# Debian's linux-source-6.1 and fd-find, and unpacks the kernel tree once into a cache folder.
# Run it by hand before those benchmarks; `make test` never does. Prints the tree's folder.
set -eu

cache="${KAVRA_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavra-bench}"
tree="$cache/linux-source-6.1"

if [ ! -f /usr/src/linux-source-6.1.tar.xz ] || ! command -v fdfind >/dev/null 2>&1; then
    apt-get install -y linux-source-6.1 fd-find ripgrep >&2
fi

if [ ! -f "$tree/.unpacked" ]; then
    mkdir -p "$cache"
    rm -rf "$tree"
    tar -C "$cache" -xJf /usr/src/linux-source-6.1.tar.xz
    touch "$tree/.unpacked"
fi

echo "$tree"
