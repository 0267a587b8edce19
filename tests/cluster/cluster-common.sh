# Shared by the simulated cluster's scripts (sourced, not run).
#
# A cluster lives in one state directory: its names (the namespaces' prefix),
# its hosts and their addresses, the process id that holds each host's
# namespaces, the hostfile and the launch agent that mpiexec uses in place of
# ssh, the shared directory (the parallel file system) and the mount point of
# every host's node-local scratch.

cluster_dir=${1:?usage: $0 STATE_DIR ...}
case $cluster_dir in /*) ;; *) cluster_dir=$PWD/$cluster_dir ;; esac
# The namespaces' prefix: one per state directory, so that two build trees
# never share a cluster.
cluster_tag=kv$(printf '%s' "$cluster_dir" | cksum | cut -c1-6)
cluster_subnet=10.231.0
cluster_netmask=24

# The namespaces of a node (head, h1, h2, ...), by their holder's process id.
node_pid() { cat "$cluster_dir/$1.pid" 2>/dev/null; }

# nsenter's options for every namespace a node has.
node_ns_options() {
  local opts="--net --uts --mount"
  [ -e "$cluster_dir/time-namespaces" ] && opts+=" --time"
  echo "$opts"
}
