#!/usr/bin/python3
"""Prints the symbols that the public headers in INCLUDE_DIR declare for
libvorlestan to export, one per line, sorted: every function and variable
declared there with external linkage (C names plain, C++ names mangled),
constructors and destructors in their complete-object form (C1, D1).
clang parses the umbrella header as C++17 and names each declaration's
symbol, so the list follows the headers as the compiler reads them.
Usage: scripts/public-symbols.py INCLUDE_DIR"""
import json
import os
import re
import subprocess
import sys

include = sys.argv[1]
headers = [os.path.join(include, name) for name in os.listdir(include) if name.endswith(".h")]
text = "".join(open(h).read() for h in headers)
dump = subprocess.run(["clang++", "-std=c++17", "-fsyntax-only", "-I", include, "-Xclang", "-ast-dump=json",
                       "-x", "c++", "-"], input=b'#include "vorlestan.h"\n', capture_output=True, check=True)
root = json.loads(dump.stdout)

declared = set()
KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl"}


def ours(name, after=r"\("):
    """True when the headers' text declares name (a call, or a variable with after="")."""
    return re.search(r"\b%s%s" % (re.escape(name), after), text) is not None


def walk(node, scope):
    kind = node.get("kind")
    name = node.get("name", "")
    if kind == "NamespaceDecl":
        scope = scope + [name]
    if kind == "CXXRecordDecl" and scope[:2] == ["Quenmark", "Vorlestan"]:
        scope = scope + [name]
    body = any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))
    skip = (node.get("isImplicit") or node.get("inline") or body or node.get("explicitlyDeleted")
            or node.get("explicitlyDefaulted") or (kind == "FunctionDecl" and node.get("storageClass") == "static"))
    in_namespace = scope[:2] == ["Quenmark", "Vorlestan"]
    if kind in KINDS and not skip and node.get("mangledName") and (in_namespace or (not scope and ours(name))):
        declared.add(node["mangledName"])
    if kind == "VarDecl" and not scope and node.get("storageClass") == "extern" and ours(name, r"\b"):
        declared.add(node.get("mangledName", name))
    for child in node.get("inner", []):
        walk(child, scope)


walk(root, [])
print("\n".join(sorted(declared)))
