"""Writes what openpyxl reads from an Excel file (first argument) as JSON into the file named
second: each sheet's title, frozen pane, custom column widths and cells (value, type and bold
flag)."""
import json
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
sheets = []
for sheet in book.worksheets:
    cells = {}
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is not None:
                cells[cell.coordinate] = {"value": cell.value, "type": cell.data_type, "bold": bool(cell.font.b)}
    sheets.append(
        {
            "title": sheet.title,
            "frozen": sheet.freeze_panes,
            "widths": {letter: dim.width for letter, dim in sheet.column_dimensions.items() if dim.customWidth},
            "cells": cells,
        }
    )
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write(json.dumps({"sheets": sheets}, ensure_ascii=False))
