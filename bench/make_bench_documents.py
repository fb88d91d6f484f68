"""Writes large documents of every converter format into OUT for the extraction
benchmark: report.docx, deck.pptx, book.xlsx, book.epub, page.html, table.csv, paper.pdf.

Usage: make_bench_documents.py OUT
"""

import os
import random
import sys
import zipfile

import docx
import openpyxl
from ebooklib import epub
from reportlab.lib.pagesizes import A4
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

WORDS = ("retrieval notes vault index chunk embedding answer source citation inbox "
         "检索 笔记 知识 索引 向量 引用 来源 回答").split()


def sentence(rng, n=12):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)

    document = docx.Document()
    for i in range(4000):
        document.add_paragraph(sentence(rng, 20))
        if i % 100 == 0:
            table = document.add_table(rows=3, cols=4)
            for cell in table._cells:
                cell.text = sentence(rng, 3)
    document.save(os.path.join(out, "report.docx"))

    with zipfile.ZipFile(os.path.join(out, "deck.pptx"), "w", zipfile.ZIP_DEFLATED) as z:
        for s in range(1, 301):
            runs = "".join("<a:p><a:r><a:t>%s</a:t></a:r></a:p>" % sentence(rng)
                           for _ in range(30))
            z.writestr("ppt/slides/slide%d.xml" % s,
                       '<p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree><p:sp>'
                       "<p:txBody>%s</p:txBody></p:sp></p:spTree></p:cSld></p:sld>" % runs)

    book = openpyxl.Workbook()
    for s in range(8):
        sheet = book.active if s == 0 else book.create_sheet()
        sheet.title = "Sheet%d" % s
        for r in range(300):
            sheet.append([sentence(rng, 2), r, r * 0.25, rng.random() > 0.5] +
                         [sentence(rng, 3) for _ in range(8)])
    book.save(os.path.join(out, "book.xlsx"))

    e = epub.EpubBook()
    e.set_identifier("bench")
    e.set_title("Bench")
    chapters = []
    for c in range(60):
        chapter = epub.EpubHtml(title="c%d" % c, file_name="ch%02d.xhtml" % c)
        chapter.content = "<html><body><h1>Chapter %d</h1>%s</body></html>" % (
            c, "".join("<p>%s</p>" % sentence(rng, 25) for _ in range(150)))
        e.add_item(chapter)
        chapters.append(chapter)
    e.spine = chapters
    epub.write_epub(os.path.join(out, "book.epub"), e)

    with open(os.path.join(out, "page.html"), "w", encoding="utf-8") as f:
        f.write("<html><body>")
        for i in range(20000):
            f.write("<div><h2>Section %d</h2><p>%s <b>%s</b></p><ul><li>%s</li></ul></div>" % (
                i, sentence(rng, 15), sentence(rng, 2), sentence(rng, 5)))
        f.write("</body></html>")

    with open(os.path.join(out, "table.csv"), "w", encoding="utf-8") as f:
        for i in range(300):
            f.write(",".join(sentence(rng, 4) for _ in range(40)) + "\n")

    pdfmetrics.registerFont(TTFont("WQY", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                                   subfontIndex=0))
    c = canvas.Canvas(os.path.join(out, "paper.pdf"), pagesize=A4)
    for page in range(60):
        c.setFont("WQY", 9)
        for line in range(70):
            c.drawString(40, 800 - line * 11, sentence(rng, 14))
        c.showPage()
    c.save()


if __name__ == "__main__":
    main()
