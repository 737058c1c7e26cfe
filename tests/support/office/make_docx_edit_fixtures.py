"""Writes the Word documents the in-place edit tests start from into the folder named first:
styled.docx (python-docx: a heading, a paragraph whose word is split over a bold and an italic
run, a table, a paragraph in a custom style)."""
import os
import sys

import docx
from docx.enum.style import WD_STYLE_TYPE
from docx.shared import Pt

folder = sys.argv[1]

document = docx.Document()
document.add_heading("Годовой отчёт", level=1)
paragraph = document.add_paragraph()
bold = paragraph.add_run("Прив")
bold.bold = True
italic = paragraph.add_run("ет, мир")
italic.italic = True
table = document.add_table(rows=2, cols=2)
table.cell(0, 0).text = "Регион"
table.cell(0, 1).text = "Сумма"
table.cell(1, 0).text = "Север"
table.cell(1, 1).text = "100"
style = document.styles.add_style("Remark", WD_STYLE_TYPE.PARAGRAPH)
style.font.size = Pt(9)
document.add_paragraph("Итог: 10 штук.", style="Remark")
document.save(os.path.join(folder, "styled.docx"))
