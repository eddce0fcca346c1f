# Shared by the scripts that run the simulated VCI and the other peers as programs of their own
# (sourced, not run). Each peer reads a fifo that the script holds open: the end of that input,
# when the script closes it, stops the peer.
#   peer_dir           the scratch folder of the run, set by the script before start_peer
#   run_loopback NET   prints a loopback address of this run alone (127.NET.y.z from its pid)
#   start_peer NAME PROGRAM [ARGS...]
#                      starts PROGRAM on $peer_dir/NAME.in, its output in $peer_dir/NAME.out;
#                      ${peer_pids[NAME]} is its process
#   await_peer NAME TEXT [TRIES]
#                      waits (TRIES times 50 ms, default 200) for a line of its output starting
#                      with TEXT; when the peer ends first or the time is up, prints its output
#                      and exits 1
#   stop_peers         closes every peer's input and waits for them to end

peer_dir=""
declare -A peer_pids=()  # name -> process
peer_names=()            # in the order started
peer_fds=()

run_loopback() { echo "127.$1.$((($$ >> 8) & 255)).$((1 + $$ % 250))"; }

start_peer() {
  local name=$1 fd
  shift
  mkfifo "$peer_dir/$name.in"
  "$@" <"$peer_dir/$name.in" >"$peer_dir/$name.out" 2>&1 &
  peer_pids[$name]=$!
  peer_names+=("$name")
  exec {fd}>"$peer_dir/$name.in"
  peer_fds+=("$fd")
}

await_peer() {
  local name=$1 text=$2 tries=${3:-200} pid=${peer_pids[$1]}
  for _ in $(seq "$tries"); do
    grep -q "^$text" "$peer_dir/$name.out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "^$text" "$peer_dir/$name.out" && return 0
  echo "$name did not start:" >&2
  cat "$peer_dir/$name.out" >&2
  exit 1
}

stop_peers() {
  local fd name
  for fd in "${peer_fds[@]}"; do exec {fd}>&-; done
  peer_fds=()
  for name in "${peer_names[@]}"; do wait "${peer_pids[$name]}" 2>/dev/null || true; done
  peer_names=()
}
