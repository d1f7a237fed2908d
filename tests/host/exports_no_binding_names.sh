#!/bin/sh
# qvrun keeps its own copy of the back end's library binding (`AX_lib`) and trace-group level for
# its direct loop, beside the plug-in it loads: a name of those in qvrun's dynamic symbol table
# would bind the plug-in's code to qvrun's copy.
# Usage: exports_no_binding_names.sh <nm> <program>
nm=$1
program=$2
symbols=$("$nm" -D --defined-only "$program") || exit 1
exported=$(printf '%s\n' "$symbols" | grep -E ' (AX_lib|__qv_trace_[A-Za-z_]+)$')
if [ -n "$exported" ]; then
    printf '%s exports the names of its own copy of the binding:\n%s\n' "$program" "$exported"
    exit 1
fi
