# Shared by scripts/run, scripts/test and scripts/bench.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ROOT

# The X server that the real-window tests and the benchmarks run under. By
# default it resets whenever its last client leaves and drops a client that
# connected in that moment, so a window opened as the previous one closed
# failed to find a display now and then.
XVFB_SERVER_ARGS='-screen 0 1920x1080x24 -noreset'

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

# Installs the Debian packages listed under scripts/deps/ that are missing.
ensure_packages() {
  local wanted=() missing=() name status
  mapfile -t wanted < <(cat "$ROOT"/scripts/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
  # One query for the whole list. A name dpkg has never heard of is only
  # named on standard error, so it stays out of `installed` and counts as missing.
  local -A installed=()
  while IFS=' ' read -r name status; do
    if [[ $status == 'install ok installed' ]]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null)
  for p in "${wanted[@]}"; do
    # nodejs/npm may come from elsewhere: a working node 20 is enough.
    if [[ $p == nodejs || $p == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then continue; fi
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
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
  local major version
  # --version answers before the engine starts: a fraction of a script's start.
  version=$(node --version 2>/dev/null || echo v0)
  major=${version#v}
  major=${major%%.*}
  [[ $major =~ ^[0-9]+$ ]] || major=0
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
    # The same judge as the page build's, so an install cut short is put
    # right here instead of stopping the build.
    if ! "$ROOT/scripts/lib/node-modules-complete" "$dir" 2>/dev/null; then
      log "npm ci in ${dir#"$ROOT"/}"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || return 1
    fi
  done < <(find "$ROOT/packages" "$ROOT/tools" -name node_modules -prune -o -name package-lock.json -print 2>/dev/null | sort)
}

# The build folder a configure preset names in CMakePresets.json (only
# "${sourceDir}" is expanded); nothing when it cannot be read from there.
preset_dir() {
  local dir
  dir=$(awk -v want="$1" '
    /"name"[[:space:]]*:/ { mine = ($0 ~ "\"name\"[[:space:]]*:[[:space:]]*\"" want "\"") }
    mine && /"binaryDir"[[:space:]]*:/ { sub(/.*"binaryDir"[[:space:]]*:[[:space:]]*"/, ""); sub(/".*/, ""); print; exit }
  ' "$ROOT/CMakePresets.json")
  # shellcheck disable=SC2016  # the literal macro text
  dir=${dir//'${sourceDir}'/$ROOT}
  if [[ -n $dir && $dir != *'$'* ]]; then printf '%s\n' "$dir"; fi
}

# Configures only when the preset's folder was never configured from this
# tree or the presets changed since (a configured folder re-runs CMake by
# itself when a CMakeLists.txt or a watched glob changes), then lets the
# build tool decide what is out of date.
build_preset() {
  local preset=$1 dir
  dir=$(preset_dir "$preset")
  if [[ -z $dir || ! -f $dir/build.ninja || ! -f $dir/CMakeCache.txt ||
    $ROOT/CMakePresets.json -nt $dir/CMakeCache.txt ]] ||
    ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$dir/CMakeCache.txt"; then
    cmake --preset "$preset" >/dev/null || return 1
  fi
  cmake --build --preset "$preset" || return 1
}
