# Holding a run to some of the machine's cores, and saying so in its figures.

# first_cores N [LIST]: the first N cores of LIST (the cores this process may
# use unless told), as a list for taskset ("3,5"); fails when N is no count
# or more than the list holds.
first_cores() {
  local want=$1 span c
  local -a spans allowed=()
  [[ $want =~ ^[1-9][0-9]*$ ]] || { echo "--cores takes a number of cores, not '$want'" >&2; return 2; }
  # The kernel's list of allowed cores reads like "0-3,6".
  local list=${2:-$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)}
  IFS=, read -ra spans <<<"$list"
  for span in "${spans[@]}"; do
    for ((c = ${span%-*}; c <= ${span#*-}; c++)); do allowed+=("$c"); done
  done
  ((want <= ${#allowed[@]})) || { echo "--cores $want: only ${#allowed[@]} may be used here" >&2; return 2; }
  (IFS=,; echo "${allowed[*]:0:want}")
}

# tag_figures N: copies its input, adding "cores": N to every line that is
# one JSON object.
tag_figures() {
  sed -u -E "/^\{.*\}$/ s/\}$/,\"cores\":$1}/"
}
