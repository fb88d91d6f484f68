#!/usr/bin/env bash
# Installs what building and testing lorvane needs on Debian 12. Safe to run again:
# it does nothing (and prints nothing) when everything is already in place.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcpp-httplib-dev libboost1.74-dev
  libonig-dev libicu-dev libzstd-dev liblz4-dev
  libfaiss-dev libopenblas-dev
  libsecret-1-0 gnome-keyring libsecret-tools dbus dbus-x11
  libpoppler-cpp-dev libgumbo-dev libzip-dev libxml2-dev libfreexl-dev
  python3 python3-jieba python3-onnx python3-numpy
  python3-docx python3-openpyxl python3-xlwt python3-ebooklib python3-reportlab
  fonts-wqy-microhei
  chromium curl
)

missing=()
# The machine may carry its own Node.js; Debian's npm conflicts with it, so only a machine
# without npm gets Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime: the prebuilt library from the npm package, unpacked without running its
# install script (that script reaches for a GPU download).
ort_version=1.30.0
ort_dir="$root/third_party/onnxruntime"
ort_lib="$ort_dir/libonnxruntime.so.1"
if [ ! -f "$ort_lib" ] || [ "$(cat "$ort_dir/VERSION" 2>/dev/null)" != "$ort_version" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/lorvane/onnxruntime-$ort_version"
  if [ ! -f "$cache/libonnxruntime.so.1" ]; then
    echo "setup: fetching onnxruntime-node $ort_version"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
    tar -xzf "$tmp/onnxruntime-node-$ort_version.tgz" -C "$tmp" \
      package/bin/napi-v6/linux/x64/libonnxruntime.so.1
    mkdir -p "$cache"
    cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$cache/"
  fi
  mkdir -p "$ort_dir"
  cp "$cache/libonnxruntime.so.1" "$ort_lib"
  echo "$ort_version" >"$ort_dir/VERSION"
fi

# The Node packages the tests drive lorvane with, pinned: the reference tokenizers
# library's binding (its prebuilt binary ships inside the package), the official openai
# client, puppeteer-core for the system's chromium and the MCP client SDK. Only the missing
# or mismatched ones are installed, so adding a package leaves the others alone.
node_dir="$root/third_party/node"
node_packages=(
  tokenizers@0.23.2
  openai@7.55.0
  puppeteer-core@26.3.0
  @modelcontextprotocol/sdk@1.32.3
)
node_missing=()
for pinned in "${node_packages[@]}"; do
  name=${pinned%@*}
  version=${pinned##*@}
  manifest="$node_dir/node_modules/$name/package.json"
  if [ ! -f "$manifest" ] ||
    ! grep -q "\"version\": *\"$version\"" "$manifest"; then
    node_missing+=("$pinned")
  fi
done
if ((${#node_missing[@]})); then
  echo "setup: installing ${node_missing[*]} for the tests"
  mkdir -p "$node_dir"
  npm install --silent --prefix "$node_dir" --ignore-scripts --no-audit --no-fund \
    --save-exact "${node_missing[@]}" >/dev/null
fi
