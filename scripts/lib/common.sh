# Shared by scripts/run, scripts/test and scripts/bench.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ROOT

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

# Installs the Debian packages listed under scripts/deps/ that are missing.
ensure_packages() {
  local wanted=() missing=()
  mapfile -t wanted < <(cat "$ROOT"/scripts/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
  for p in "${wanted[@]}"; do
    # nodejs/npm may come from elsewhere: a working node 20 is enough.
    if [[ $p == nodejs || $p == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
      log "missing Debian packages (run as root to install): ${missing[*]}"
      return 1
    fi
    log "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
  fi
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if ((major < 20)); then
    log "Node.js 20 or later is needed (found $(node --version 2>/dev/null || echo none))"
    return 1
  fi
}

# npm ci in every package that has a lock file, when its node_modules is stale.
ensure_node_deps() {
  local lock dir
  while IFS= read -r lock; do
    dir=$(dirname "$lock")
    if [[ ! -f $dir/node_modules/.package-lock.json || $lock -nt $dir/node_modules/.package-lock.json ]]; then
      log "npm ci in ${dir#"$ROOT"/}"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || return 1
    fi
  done < <(find "$ROOT/packages" "$ROOT/tools" -name package-lock.json -not -path '*/node_modules/*' 2>/dev/null | sort)
}

build_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" || return 1
}
