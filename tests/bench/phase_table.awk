# Where an update's time goes: reads the logs of several runs of one
# command (Updater -U -X 1 -k LOG), each holding the tool's "Phase NAME at
# T us" marks and a "Whole S" line the script adds with the command's own
# time, and prints the minimum and the median of each step in milliseconds.
# A step lasts from its mark to the next; "outside" is what the marks do not
# cover: starting and ending the process.
# Usage: awk -v title=TEXT -f phase_table.awk LOG...
function median(list, n,    i, j, v, s) {
  split(list, v, " ")
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] > v[j]; j--) { s = v[j]; v[j] = v[j - 1]; v[j - 1] = s }
  return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function least(list, n,    i, v, m) {
  split(list, v, " ")
  m = v[1]
  for (i = 2; i <= n; i++) if (v[i] < m) m = v[i]
  return m
}
function add(name, ms) {
  if (!(name in count)) order[++names] = name
  values[name] = values[name] " " ms
  count[name]++
}
function close_run() {
  if (marks == 0) return
  for (i = 1; i < marks; i++) add(mark[i], (at[i + 1] - at[i]) / 1000)
  if (whole != "") {
    add("outside", whole * 1000 - (at[marks] - at[1]) / 1000)
    add("whole command", whole * 1000)
  }
  marks = 0; whole = ""
}
FNR == 1 { close_run() }
/^Phase [a-z]+ at [0-9]+ us$/ { mark[++marks] = $2; at[marks] = $4 }
/^Whole / { whole = $2 }
END {
  close_run()
  printf "%s\n%-14s %10s %10s %5s\n", title, "step", "min ms", "median ms", "runs"
  for (k = 1; k <= names; k++) {
    n = order[k]
    printf "%-14s %10.1f %10.1f %5d\n", n, least(values[n], count[n]), median(values[n], count[n]), count[n]
  }
}
