#!/usr/bin/env bash
# The merge of an advertisement cut at 300, 3,000 and 20,000 segments
# (mivo-merge-bench: one advertisement segment in ten cut out), against
# `cat` of the same segment files in the same run. Growth is linear when the
# per-segment times stay flat and the ratios to cat stay alike.
#
#   bash bench/merge_compare.sh            # uses build/bench/*
#   BUILD_DIR=build-x bash bench/merge_compare.sh
. "$(dirname "$0")/lib/common.sh"
need_built mivo-merge-bench
driver=$BUILD/bench/mivo-merge-bench
bench_init merge-bench
work=$WORK
echo "[bench] $(machine_line)"
printf '%8s %14s %14s %12s %14s %14s\n' segments concat_s merge_runs_s cat_s concat/cat merge/cat
for n in 300 3000 20000; do
  line=$("$driver" "$n" "$work/$n")
  concat=$(sed -E 's/.*"concat_filtered_seconds":([0-9.]+).*/\1/' <<<"$line")
  merge=$(sed -E 's/.*"merge_runs_seconds":([0-9.]+).*/\1/' <<<"$line")
  start=$(date +%s.%N)
  find "$work/$n/segments" -name '*.ts' -print0 | sort -z | xargs -0 cat > "$work/$n/cat.ts"
  end=$(date +%s.%N)
  awk -v n="$n" -v c="$concat" -v m="$merge" -v s="$start" -v e="$end" \
    'BEGIN { t = e - s; printf "%8d %14.4f %14.4f %12.4f %14.2f %14.2f\n", n, c, m, t, c / t, m / t }'
  rm -rf "${work:?}/$n"
done
