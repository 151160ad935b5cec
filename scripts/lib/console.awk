# The console of one program of scripts/run.sh, fed with the program's output line by line (mawk
# -W interactive, so that each line is read as it comes). Shows a progress line: segments done of the
# total with the failures so far, or rows copied of the estimate for the synchronisation programs,
# and the time left at the rate so far; drawn in place on a terminal, else printed at every tenth of
# the total. With verbose set it passes every line through instead. At the end it writes the counts
# to the file `counts`: "total forecast skipped failed rows" ("-" for a total never logged), then one
# "count<TAB>reason" line per reason of the skipped segments.
# Variables: name (the program), kind ("forecast", "daily" or "sync"), verbose, terminal, counts.

BEGIN { total = "-"; done = forecast = skipped = failed = rows = 0; tenth = 0; started = systime() }

function clock(seconds) {
    seconds = int(seconds + 0.5)
    if (seconds >= 3600) return sprintf("%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60)
    return sprintf("%d:%02d", seconds / 60, seconds % 60)
}

# The time left at the rate since the work began.
function left(done_now, whole) {
    if (done_now <= 0) return "?"
    return clock((systime() - started) / done_now * (whole - done_now))
}

function show(done_now, whole, text) {
    if (verbose || whole == "-" || whole <= 0) return
    if (terminal) {
        printf "\r\033[K%s", text
    } else {
        if (done_now >= whole || int(10 * done_now / whole) <= tenth) return
        tenth = int(10 * done_now / whole)
        print text
    }
    fflush()
}

function segment_done() {
    done++
    show(done, total, sprintf("%s: %d of %d segments done, %d failed, %s left", name, done, total, failed,
                              left(done, total)))
}

verbose { print; fflush() }

# ---- the forecasting programs: one outcome line per segment
kind != "sync" && /: Start processing [0-9]+ segments/ {
    total = $0
    sub(/.*: Start processing /, "", total)
    total = int(total)
    started = systime()
}
kind != "sync" && /: Skipping segment / {
    # "Skipping segment {filter}: <reason> — <details>"; the daily run adds its own line per skip.
    reason = $0
    sub(/.*: Skipping segment .*\}: /, "", reason)
    sub(/ \342\200\224 .*/, "", reason)
    reasons[reason]++
    if (kind == "forecast") { skipped++; segment_done() }
}
kind == "daily" && /: Skipped segment [0-9]+ due to / { skipped++; segment_done() }
kind != "sync" && /: Successfully processed segment [0-9]/ { forecast++; segment_done() }
kind != "sync" && (/: Error during segments? [0-9]/ || /: Failed to process segment [0-9]/) { failed++; segment_done() }

# ---- the synchronisation programs: chunks of rows
kind == "sync" && /: Estimated [0-9]+ records/ {
    total = $0
    sub(/.*: Estimated /, "", total)
    total = int(total)
    started = systime()
}
kind == "sync" && /: Chunk [0-9]+: Processed and uploaded [0-9]+ records/ {
    n = $0
    sub(/.*: Processed and uploaded /, "", n)
    rows += int(n)
    show(rows, total, sprintf("%s: %d of about %d rows copied, %s left", name, rows, total, left(rows, total)))
}

END {
    printf "%s %d %d %d %d\n", total, forecast, skipped, failed, rows >counts
    for (reason in reasons) printf "%d\t%s\n", reasons[reason], reason >counts
    close(counts)
}
