"""Writes an Excel book for the edit tests to the file named first: openpyxl's cells and styles,
then shared strings, a shared formula, the cached results Excel keeps beside each formula, a
calculation chain and a `calcPr` without full recalculation written into its parts by hand
(this openpyxl writes none of them so)."""
import html
import re
import sys
import zipfile

import openpyxl
from openpyxl.styles import Font, PatternFill

path = sys.argv[1]
book = openpyxl.Workbook()
first = book.active
first.title = "Лист1"
bold = Font(b=True)
fill = PatternFill("solid", fgColor="FFFF00")
first["A1"] = "Итого"
first["A1"].font = bold
first["B2"] = 10
first["B3"] = 20
first["B3"].font = bold
first["B3"].fill = fill
first["B3"].number_format = "0.00"
first["B4"] = "=SUM(B2:B3)"
first["C2"] = "=B2*2"
first["C3"] = "=B3*2"
first["A5"] = "Итого"
first["A5"].font = bold
data = book.create_sheet("Data")
data["A1"] = "Текст"
book.save(path)

with zipfile.ZipFile(path) as source:
    parts = [(info, source.read(info.filename)) for info in source.infolist()]

strings = []


def shared(match):
    text = html.unescape(match.group(3))
    if text not in strings:
        strings.append(text)
    return '<c r="%s"%s t="s"><v>%d</v></c>' % (match.group(1), match.group(2) or "", strings.index(text))


inline_cell = re.compile(r'<c r="(\w+)"( s="\d+")? t="inlineStr"><is><t>(.*?)</t></is></c>')
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
    for info, data in parts:
        text = data.decode("utf-8")
        if info.filename.startswith("xl/worksheets/"):
            text = inline_cell.sub(shared, text)
        if info.filename == "xl/worksheets/sheet1.xml":
            text = text.replace("<f>B2*2</f><v></v>", '<f t="shared" ref="C2:C3" si="0">B2*2</f><v>20</v>')
            text = text.replace("<f>B3*2</f><v></v>", '<f t="shared" si="0"/><v>40</v>')
            text = text.replace("<f>SUM(B2:B3)</f><v></v>", "<f>SUM(B2:B3)</f><v>30</v>")
        elif info.filename == "xl/workbook.xml":
            text = text.replace(' fullCalcOnLoad="1"', "")
        elif info.filename == "xl/_rels/workbook.xml.rels":
            text = text.replace(
                "</Relationships>",
                '<Relationship Id="rIdStrings" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                'relationships/sharedStrings" Target="sharedStrings.xml"/>'
                '<Relationship Id="rIdCalc" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                'relationships/calcChain" Target="calcChain.xml"/></Relationships>',
            )
        elif info.filename == "[Content_Types].xml":
            text = text.replace(
                "</Types>",
                '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-'
                'officedocument.spreadsheetml.sharedStrings+xml"/>'
                '<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-'
                'officedocument.spreadsheetml.calcChain+xml"/></Types>',
            )
        out.writestr(info, text.encode("utf-8"))
    out.writestr(
        "xl/sharedStrings.xml",
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="%d" uniqueCount="%d">'
        % (len(strings), len(strings))
        + "".join("<si><t>%s</t></si>" % html.escape(text, quote=False) for text in strings)
        + "</sst>",
    )
    out.writestr(
        "xl/calcChain.xml",
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<c r="B4" i="1"/><c r="C2"/><c r="C3"/></calcChain>',
    )
