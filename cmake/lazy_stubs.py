#!/usr/bin/env python3
"""Writes the lazy entry points of one shared library (x86-64, System V).

The program links these in place of the library, so the dynamic loader does not map it (and its
own dependencies) before `main`: the window is up first. Each exported function of the library
gets an entry of the same name that jumps through a table; an empty slot goes to the resolver,
which opens the library on the first call of any of its functions and fills the slot. Every
argument register is kept across the resolver, variadic calls included. Data symbols get no
entry, so a use of one fails at link time instead of reading a wrong address.

usage: lazy_stubs.py LIBRARY NAME OUTPUT.S
"""
import re
import subprocess
import sys


def soname(library):
    out = subprocess.run(["readelf", "-d", "-W", library], check=True, capture_output=True,
                         text=True).stdout
    match = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    if not match:
        sys.exit(f"{library}: no SONAME")
    return match.group(1)


def functions(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[1] not in ("T", "W", "i"):
            continue
        names.add(fields[0].split("@")[0])
    return sorted(names)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    library, name, output = sys.argv[1:]
    if not re.fullmatch(r"[A-Za-z0-9_]+", name):
        sys.exit(f"bad name: {name}")
    lib_soname = soname(library)
    names = functions(library)
    if not names:
        sys.exit(f"{library}: no functions")
    table = f"quill_lazy_{name}_table"
    resolve = f"quill_lazy_{name}_resolve"
    lines = [f"# Lazy entry points of {lib_soname}, written by cmake/lazy_stubs.py.",
             "\t.text"]
    for index, symbol in enumerate(names):
        lines += [
            f"\t.globl {symbol}", f"\t.hidden {symbol}", f"\t.type {symbol}, @function",
            "\t.p2align 4", f"{symbol}:",
            f"\tmovq {table}+{8 * index}(%rip), %r11",
            "\ttestq %r11, %r11", "\tjz 1f", "\tjmpq *%r11",
            f"1:\tmovl ${index}, %r11d", f"\tjmp {resolve}",
            f"\t.size {symbol}, .-{symbol}",
        ]
    # Saves the argument registers (and %rax, the vector count of a variadic call), asks for the
    # function and jumps to it with the registers as the caller left them.
    lines += [
        "\t.p2align 4", f"\t.type {resolve}, @function", f"{resolve}:",
        "\tpushq %rbp", "\tmovq %rsp, %rbp", "\tsubq $192, %rsp",
        "\tmovq %rdi, 0(%rsp)", "\tmovq %rsi, 8(%rsp)", "\tmovq %rdx, 16(%rsp)",
        "\tmovq %rcx, 24(%rsp)", "\tmovq %r8, 32(%rsp)", "\tmovq %r9, 40(%rsp)",
        "\tmovq %rax, 48(%rsp)", "\tmovq %r10, 56(%rsp)",
    ]
    lines += [f"\tmovdqu %xmm{i}, {64 + 16 * i}(%rsp)" for i in range(8)]
    lines += [
        "\tmovl %r11d, %edi",
        f"\tleaq quill_lazy_{name}_names(%rip), %rsi",
        f"\tleaq quill_lazy_{name}_offsets(%rip), %rdx",
        f"\tleaq {table}(%rip), %rcx",
        f"\tleaq quill_lazy_{name}_soname(%rip), %r8",
        f"\tleaq quill_lazy_{name}_handle(%rip), %r9",
        "\tcall quill_lazy_resolve@PLT",
        "\tmovq %rax, %r11",
    ]
    lines += [f"\tmovdqu {64 + 16 * i}(%rsp), %xmm{i}" for i in range(8)]
    lines += [
        "\tmovq 0(%rsp), %rdi", "\tmovq 8(%rsp), %rsi", "\tmovq 16(%rsp), %rdx",
        "\tmovq 24(%rsp), %rcx", "\tmovq 32(%rsp), %r8", "\tmovq 40(%rsp), %r9",
        "\tmovq 48(%rsp), %rax", "\tmovq 56(%rsp), %r10",
        "\tleave", "\tjmpq *%r11", f"\t.size {resolve}, .-{resolve}",
    ]
    offsets = []
    blob = []
    at = 0
    for symbol in names:
        offsets.append(at)
        blob.append(symbol)
        at += len(symbol) + 1
    lines += ["\t.section .rodata", f"quill_lazy_{name}_soname:", f'\t.asciz "{lib_soname}"',
              f"quill_lazy_{name}_names:"]
    lines += [f'\t.asciz "{symbol}"' for symbol in blob]
    lines += ["\t.p2align 2", f"quill_lazy_{name}_offsets:"]
    lines += [f"\t.long {offset}" for offset in offsets]
    lines += ["\t.bss", "\t.p2align 3", f"{table}:", f"\t.zero {8 * len(names)}",
              f"quill_lazy_{name}_handle:", "\t.zero 8",
              '\t.section .note.GNU-stack,"",@progbits', ""]
    with open(output, "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
