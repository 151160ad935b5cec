# The store's part of the summary of scripts/run.sh, from the '|'-separated rows of
# scripts/lib/summary.sql. `part` chooses what it prints: "families" (the rows of each label family,
# the label without its scope; unsorted), "accuracy" (sMAPE and MASE per frequency) or "labels" (the
# labels of the forecasts).
# `earlier` lists the frequencies whose program failed or did not run ("Monthly Yearly"): what is
# shown of their rows that were stored before this run is marked as an earlier run's, with the time
# of the newest of those rows.

BEGIN {
    FS = "|"
    n = split(earlier, frequencies, " ")
    for (i = 1; i <= n; i++) stale[frequencies[i]] = 1
}

# "Weekly" of "Weekly_Running_Customer_MaterialGroup"; "" for a label of no frequency.
function frequency_of(label) { return index(label, "_") ? substr(label, 1, index(label, "_") - 1) : "" }

# The mark of `rows` rows of a frequency, `old` of them stored before this run, the newest of those at
# `newest`; `some` says how many when not all.
function mark(frequency, rows, old, newest, some) {
    if (!(frequency in stale) || old == 0) return ""
    return "  " (old == rows ? "" : some " ") "from an earlier run" (newest == "" ? "" : ", stored " newest)
}

# Adds a label's rows to a group: its rows, those stored before this run, and the newest of those.
function count(group, rows, old, newest) {
    total[group] += rows
    before[group] += old
    if (newest > latest[group]) latest[group] = newest
}

$1 == "label" {
    label = $2
    family = label
    sub(/_(Customer|Location)_[A-Za-z]+$/, "", family)
    if (family == "") family = "(none)"
    count("family " family, $3, $4, $5 "")
    count("frequency " frequency_of(label), $3, $4, $5 "")
    families[family] = frequency_of(label)
    if (part == "labels" && label ~ /^[A-Za-z]+_(Running|Frozen)_/)
        print label mark(frequency_of(label), $3, $4, $5 "", $4 " of its " $3 " rows")
}

part == "accuracy" && $1 == "accuracy" {
    f = "frequency " $2
    printf "%-12s %8s %8s %8s %8s%s\n", $2, $3, $4, $5, $6, mark($2, total[f], before[f], latest[f], "partly")
}

END {
    if (part != "families") exit
    for (family in families) {
        f = "family " family
        printf "%-32s %12s%s\n", family, total[f], mark(families[family], total[f], before[f], latest[f],
                                                       before[f] " of them")
    }
}
