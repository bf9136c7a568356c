#!/usr/bin/env bash
# Builds the consumer against an installed tree with nothing but pkg-config and the C compiler.
#   pkg_config_consumer.sh PREFIX WORKDIR CC SOURCE [EXTRA_FLAGS]
set -euo pipefail
prefix=$1 work=$2 cc=$3 source=$4 extra=${5:-}

pc=$(find "$prefix" -name iokitext.pc -print -quit)
[ -n "$pc" ] || { echo "no iokitext.pc under $prefix"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

flags=$(pkg-config --cflags --libs iokitext)
libdir=$(cd "$(pkg-config --variable=libdir iokitext)" && pwd -P)
includedir=$(cd "$(pkg-config --variable=includedir iokitext)" && pwd -P)
echo "pkg-config: $flags"
[ -f "$includedir/IOKitExt.h" ] || { echo "includedir $includedir has no IOKitExt.h"; exit 1; }
[ -e "$libdir/libiokitext.so" ] || { echo "libdir $libdir has no libiokitext.so"; exit 1; }
case " $flags " in *" -liokitext "*) ;; *) echo "no -liokitext in: $flags"; exit 1 ;; esac

mkdir -p "$work"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/consumer" "$source" $flags -ldl $extra
LD_LIBRARY_PATH=$libdir "$work/consumer"
