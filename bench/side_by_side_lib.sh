# Shell helpers of the side-by-side benchmark scripts (sourced, POSIX sh).
# They read $ovr (the ovr executable), $work (a scratch folder) and $repeats.

# /usr/bin/time -v's report FILE -> "elapsed cpu peak_kb".
time_fields() {
    awk -F': ' '
        /User time/ {u = $2} /System time/ {s = $2}
        /Elapsed \(wall clock\)/ {n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i]}
        /Maximum resident/ {m = $2}
        END {printf "%.3f %.3f %d\n", w, u + s, m}' "$1"
}

# PROGRAM DATA_DIR OPTION -> "wall cpu peak_kb m2rll", the fastest of
# $repeats runs of ovr with --option OPTION (the -2 Res Log Likelihood from
# the saved fit statistics).
ovr_fastest() {
    best=""
    i=0
    while [ "$i" -lt "$repeats" ]; do
        out="$work/ovr_$i"
        rm -rf "$out"
        mkdir -p "$out"
        /usr/bin/time -v -o "$work/time" "$ovr" "$1" --data "$2" --out "$out" \
            --save-tables --option "$3" >/dev/null 2>&1 ||
            { echo "ovr failed (see $out)" >&2; cat "$work/time" >&2; exit 1; }
        m2=$(awk -F, 'NR == 2 {print $NF}' "$out/s1_fitstatistics.csv")
        line="$(time_fields "$work/time") $m2"
        best=$(printf '%s\n%s\n' "$best" "$line" | awk 'NF {print}' | sort -g | head -1)
        i=$((i + 1))
    done
    echo "$best"
}
