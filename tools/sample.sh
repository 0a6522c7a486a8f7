#!/usr/bin/env bash
# Writes a sample block file to standard output: forty blocks of varied data
# bytes with correct check bytes, except block 5, whose XOR check byte is
# wrong so its mark shows. Used by the screenshot and the benchmark.
set -euo pipefail

for row in $(seq 0 39); do
    data=()
    for i in $(seq 0 7); do
        if (( row % 4 == 1 )); then data+=(0); else data+=($(( (row * 37 + i * 91 + row * i * 13) & 255 ))); fi
    done
    x=255 parity=0
    for i in $(seq 0 7); do
        b=${data[$i]} ones=0
        x=$(( x ^ b ))
        while (( b )); do ones=$(( ones + (b & 1) )); b=$(( b >> 1 )); done
        (( ones % 2 )) && parity=$(( parity | 1 << (i ^ 1) ))
    done
    (( row == 5 )) && x=$(( x ^ 0x10 ))
    printf "$(printf '\\x%02x' "${data[@]}" "$x" "$parity")"
done
