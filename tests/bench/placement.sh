# Sourced by the update benchmarks: PLACE (free, together or apart) into the
# taskset prefixes of the device and of the tool.
place=${PLACE:-free}
case "$place" in
  free) device_cpu=(); tool_cpu=() ;;
  together) device_cpu=(taskset -c 0); tool_cpu=(taskset -c 0) ;;
  apart) device_cpu=(taskset -c 0); tool_cpu=(taskset -c 1) ;;
  *) echo "PLACE is free, together or apart" >&2; exit 2 ;;
esac
