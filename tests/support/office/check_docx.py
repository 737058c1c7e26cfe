"""Writes what python-docx reads from a Word file (first argument) as JSON into the file named
second: each paragraph's style id and runs with their bold and italic flags, and each table's
size and cell texts."""
import json
import sys

import docx

document = docx.Document(sys.argv[1])
paragraphs = [
    {
        "style": paragraph.style.style_id,
        "runs": [{"text": run.text, "bold": bool(run.bold), "italic": bool(run.italic)} for run in paragraph.runs],
    }
    for paragraph in document.paragraphs
]
tables = [
    {
        "rows": len(table.rows),
        "columns": len(table.columns),
        "cells": [[cell.text for cell in row.cells] for row in table.rows],
        "header_bold": [all(run.bold for p in cell.paragraphs for run in p.runs) for cell in table.rows[0].cells],
    }
    for table in document.tables
]
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write(json.dumps({"paragraphs": paragraphs, "tables": tables}, ensure_ascii=False))
