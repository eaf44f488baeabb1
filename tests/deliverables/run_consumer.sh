#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds and runs an outside project against it,
# then moves the prefix and does it again: nothing installed may depend on where it lies.
set -euo pipefail
build=$1 consumer=$2 models=$3 cmake=$4 cc=$5 cxx=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cmake" --install "$build" --prefix "$scratch/first" >/dev/null

# No installed file may name the tree it was built from.
source_dir=$(cd "$consumer/../../.." && pwd)
if grep -rlI -e "$source_dir" -e "$(cd "$build" && pwd)" "$scratch/first"; then
  echo "installed files above name the build or source tree" >&2
  exit 1
fi
for f in "$scratch"/first/lib/*.so "$scratch"/first/bin/*; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -v -e '\$ORIGIN' >/dev/null; then
    echo "$f has a run path outside the install tree" >&2
    exit 1
  fi
done

# Every installed header compiles on its own against the install tree: none reaches for a
# header that stayed behind (the simulated device's among them). The device-runner headers
# want their string ABI.
include_dir="$scratch/first/include/vexo"
# A header that says it is not installed is an internal of the libraries: installing it (or
# a header that includes it, caught below) would make it the callers' API.
if grep -liE '(^|[^a-z])not installed' -r "$include_dir"; then
  echo "the installed headers above say they are not installed" >&2
  exit 1
fi
# Nor may one need the CUDA runtime or Thrust, which the package does not bring: this
# machine's compiler may find a toolkit's headers on its default path, a caller's may not.
if grep -lE '#[[:space:]]*include[[:space:]]*[<"](thrust/|cub/|cuda)' -r "$include_dir"; then
  echo "the installed headers above include the CUDA runtime or Thrust" >&2
  exit 1
fi
while IFS= read -r h; do
  abi=()
  case $(basename "$h") in rqx_*|vexo_rqx.h) abi=(-D_GLIBCXX_USE_CXX11_ABI=0) ;; esac
  # Included as users of an installed library write it, with the include paths the
  # package gives (the prefix's include and include/vexo).
  echo "#include <vexo/$h>" |
    "$cxx" -std=c++17 -fopenmp -fsyntax-only "${abi[@]}" -I"$scratch/first/include" -I"$include_dir" \
      -x c++ - ||
    { echo "installed header $h does not compile on its own" >&2; exit 1; }
done < <(cd "$include_dir" && find . -name '*.h' | sed 's|^\./||' | sort)

use_prefix() {
  local prefix=$1 tag=$2
  echo "== consumer against $tag prefix"
  "$cmake" -S "$consumer" -B "$scratch/build-$tag" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  "$cmake" --build "$scratch/build-$tag" >/dev/null
  "$scratch/build-$tag/consumer_ops" "$scratch/record-$tag.txt"
  "$scratch/build-$tag/consumer_runner"
  for wrappers in thread file time all; do
    "$scratch/build-$tag/consumer_tosl_$wrappers"
  done
  echo "== installed vexo_xrl from the $tag prefix"
  "$prefix/bin/vexo_xrl" --framework=3 --model="$models/tiny.pb" --calibration_shape=input:1,2,2,3 \
    --calibration_data="$models/calibration.bin" --soc_version=ZenitD --output="$scratch/deploy-$tag"
  test -s "$scratch/deploy-$tag.kvr"
}

use_prefix "$scratch/first" first
mv "$scratch/first" "$scratch/moved"
use_prefix "$scratch/moved" moved
