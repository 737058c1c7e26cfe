#!/usr/bin/env python3
"""Folder-to-folder include edges of src/, checked against a table of allowed edges.

Usage: layer_edges.py SRC TABLE
TABLE lines: "folder: allowed allowed ..." ('#' starts a comment); a line naming a file
("llm/x.cpp: site") lets that one file include the folders named, for edges still waiting to be
taken apart, so no other file can add them (a file line allowing an edge the file no longer
has is a breach too). A folder is the first path
component under src/ ("core", "agent"), "platform/linux" for the desktop implementations, and
"." for the program entry point. An include of "x/..." from a file in folder f is the edge
f -> x; edges inside one folder are not checked. Prints every include that the table does not
allow ("file:line: f -> x") and every circle between folders, then one count line.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    parts = path.split('/')
    if len(parts) == 1:
        return '.'
    if parts[0] == 'platform' and len(parts) > 2 and parts[1] == 'linux':
        return 'platform/linux'
    return parts[0]


def read_table(path):
    table = {}
    with open(path) as table_file:
        for line in table_file:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            name, _, allowed = line.partition(':')
            table[name.strip()] = set(allowed.split())
    return table


def edges_of(src):
    """Yields (file, line, from-folder, to-folder) for each include of another folder."""
    folders = {entry for entry in os.listdir(src) if os.path.isdir(os.path.join(src, entry))}
    folders.add('platform/linux')
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(('.cpp', '.hpp', '.h')):
                continue
            path = os.path.relpath(os.path.join(root, name), src)
            with open(os.path.join(root, name), errors='replace') as source:
                for number, text in enumerate(source, 1):
                    match = INCLUDE.match(text)
                    if not match or '/' not in match.group(1):
                        continue
                    target = folder_of(match.group(1))
                    here = folder_of(path)
                    if target in folders and target != here:
                        yield path, number, here, target


def circles(graph):
    """One loop per group of folders that reach each other through includes (a strongly
    connected component of more than one folder): a shortest loop from the group's first
    folder, with the whole group."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    loops = []
    for group in sorted(groups):
        start, members = group[0], set(group)
        previous, queue = {start: None}, [start]
        loop = None
        while queue and loop is None:
            node = queue.pop(0)
            for nxt in sorted(graph.get(node, ())):
                if nxt == start:
                    loop = [node]
                    break
                if nxt in members and nxt not in previous:
                    previous[nxt] = node
                    queue.append(nxt)
        path = []
        while loop[-1] is not None:
            path.append(loop[-1])
            loop.append(previous[loop[-1]])
        loops.append((group, list(reversed(path)) + [start]))
    return loops


def main():
    src, table_path = sys.argv[1], sys.argv[2]
    table = read_table(table_path)
    breaches = []
    graph = {}
    # The table's own folder lines must not allow a circle either.
    for here, allowed in table.items():
        if '.' not in here or here == '.':
            graph.setdefault(here, set()).update(allowed)
    used = set()
    for path, number, here, target in edges_of(src):
        if target in table.get(path, ()):
            used.add((path, target))
            continue
        graph.setdefault(here, set()).add(target)
        if here not in table:
            breaches.append(f'{path}:{number}: {here} -> {target} (folder {here} is not in the table)')
        elif target not in table[here]:
            breaches.append(f'{path}:{number}: {here} -> {target}')
    # A file's line that allows more than the file includes is out of date: it would let the
    # edge back in unseen.
    for name, allowed in sorted(table.items()):
        if '.' in name and name != '.':
            for target in sorted(allowed):
                if (name, target) not in used:
                    breaches.append(f'{name}: allowed to include {target}, which it no longer does')
    for group, loop in circles(graph):
        breaches.append(f'circle among {", ".join(group)}: ' + ' -> '.join(loop))
    for line in breaches:
        print(line)
    print('layers: ok' if not breaches else f'layers: {len(breaches)} breaches')
    return 1 if breaches else 0


if __name__ == '__main__':
    sys.exit(main())
