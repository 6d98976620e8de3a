#!/usr/bin/python3
"""Makes the real screenshots of bench_local_ocr_accuracy: terminals (xterm), rendered pages
(MiniBrowser) and GTK dialogs, each drawn under its own Xvfb and captured from the screen, with the
text that was drawn written beside it as the ground truth.

Usage: /usr/bin/python3 bench/make_ocr_screens.py [OUT_DIR]   (default bench/fixtures/ocr_screens)
Needs Xvfb, xterm, ImageMagick's `import`, MiniBrowser (webkit2gtk-4.1) and the system Python's
GTK 3 bindings (python3-gi). Writes en_*.png / zh_*.png, each beside its .txt.

The texts come from a fixed seed, so a rerun draws the same words; the pixels may still differ
between font or library versions, which is why the screenshots themselves are kept.
"""

import html
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
MINIBROWSER_TOOLBAR = 40  # rows above the page in a MiniBrowser window

WORDS = (
    "the of and to in is that for it as with was on be by at this from or have an they which one "
    "you were all we when there can more if out so what time up other about into than them these "
    "some could may then do first any my now such like our over man me even most made after also "
    "did many before must through back years where much your way well down should because each "
    "just those people how too little state good very make world still own see men work long get "
    "here between both life being under never day same another know while last might us great old "
    "year off come since against go came right used take three states himself few house use during "
    "without again place around however home small found thought went say part once general high "
    "upon school every does got united left number course war until always away something fact "
    "though water less public put think almost hand enough far took head yet government system "
    "better set told nothing night end why called didn find going look asked later knew point next "
    "program city business give group toward young days let room president side social given "
    "present several order national possible rather second face per among form important often "
    "things looked early white case john become large big need four within felt along children saw "
    "best church ever least power development light thing seemed family interest want members mind "
    "country area others done turned although open god service problem certain kind different thus "
    "began door help sense means whole matter perhaps itself york times law human line above name "
    "example action company hands local show whether five history gave today either act feet across "
    "taken past quite anything seen having death week experience body word half really field car "
    "words already themselves information tell together college shall money period held keep sure "
    "probably free seems political real behind cannot miss question air office making brought "
    "whose special major heard problems federal became study ago moment available known result "
    "street economic boy position reason change south board individual job society areas west close "
    "turn love community true court force full seem wife future age voice center woman control "
    "common necessary policy following front sometimes six girl clear further land run students "
    "provide feel party able mother music education university child effect level stood military "
    "town short morning total outside rate figure class art century washington north usually plan "
    "leave therefore evidence top million sound black strong hard various says believe type value "
    "play surface soon mean near table lines modern peace personal tax minutes english private "
    "growth trade cache server network status index invoice report update window folder screen "
    "search capture record export settings upload download backup restore monday friday"
).split()

LEVELS = ["INFO", "WARN", "DEBUG", "ERROR", "TRACE"]
MODULES = ["cache", "network", "store", "capture", "worker", "session", "index", "sync", "http", "auth"]
ZH_SENTENCES = [
    "今天下午三点在二号会议室讨论新版本的发布计划",
    "请在本周五之前提交季度报告并附上所有发票",
    "系统已经完成备份，下一次自动备份将在明天凌晨进行",
    "打开设置页面可以修改快捷键和默认保存位置",
    "网络连接不稳定，正在尝试重新同步剪贴板记录",
    "这张截图里的文字会被识别并保存到历史记录中",
    "如果图片太大，程序会先把它缩小再进行识别",
    "服务器机房的温度正常，所有设备运行良好",
    "我们需要在下个月底之前完成用户手册的翻译",
    "点击右上角的按钮可以导出全部页面为可搜索文档",
    "本地识别不需要联网，所有数据都保存在这台电脑上",
    "文件已经上传成功，共计十二个文件，总大小三十兆",
    "新的窗口布局让搜索结果更容易阅读和比较",
    "请检查账户余额，本月的账单已经发送到您的邮箱",
    "长截图会自动滚动页面并把每一屏拼接在一起",
    "开发团队正在修复上周报告的几个显示问题",
    "明天的天气晴朗，最高气温二十六度，适合出门",
    "所有记录都可以按日期、标签和来源进行筛选",
]


def sentence(rng, lo=6, hi=13):
    words = [rng.choice(WORDS) for _ in range(rng.randint(lo, hi))]
    if rng.random() < 0.35:
        words.insert(rng.randrange(len(words)), str(rng.randint(2, 9999)))
    words[0] = words[0].capitalize()
    return " ".join(words) + rng.choice([".", ".", ".", ",", ":", "?"])


def log_line(rng):
    t = f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}"
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 6)))
    return f"{t} {rng.choice(LEVELS)} {rng.randint(100, 9999)} {rng.choice(MODULES)} {words} {rng.randint(1, 9999)}"


def shell_block(rng):
    lines = [f"user@host:~/work$ ls -l {rng.choice(MODULES)}"]
    for _ in range(rng.randint(4, 7)):
        name = f"{rng.choice(WORDS)}_{rng.randint(1, 99)}.{rng.choice(['txt', 'png', 'pdf', 'log', 'json'])}"
        lines.append(f"-rw-r--r-- 1 user staff {rng.randint(10, 99999)} Jan {rng.randint(1, 28)} {name}")
    lines.append(f"user@host:~/work$ grep -c {rng.choice(WORDS)} report.txt")
    lines.append(str(rng.randint(1, 500)))
    return lines


def wrap(text, width):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    return lines


class Display:
    """One Xvfb screen for one capture."""

    def __init__(self, width, height):
        self.width, self.height = width, height

    def __enter__(self):
        for number in range(91, 140):
            if not Path(f"/tmp/.X11-unix/X{number}").exists() and not Path(f"/tmp/.X{number}-lock").exists():
                break
        else:
            raise SystemExit("no free X display number")
        self.name = f":{number}"
        self.server = subprocess.Popen(
            ["Xvfb", self.name, "-screen", "0", f"{self.width}x{self.height}x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if Path(f"/tmp/.X11-unix/X{number}").exists():
                break
            time.sleep(0.05)
        self.env = dict(os.environ, DISPLAY=self.name, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        return self

    def run(self, argv, settle):
        app = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(settle)
        return app

    def capture(self, path, width, height, top=0):
        subprocess.run(["import", "-display", self.name, "-window", "root", "-crop", f"{width}x{height}+0+{top}",
                        "+repage", "-strip", f"PNG24:{path}"], check=True, env=self.env)

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait()


def stop(app):
    app.terminate()
    try:
        app.wait(timeout=5)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()


def terminal(out, name, lines, cols, rows, size, fg, bg):
    with tempfile.TemporaryDirectory() as tmp:
        text = Path(tmp) / "screen.txt"
        # The cursor is hidden first, so nothing but the text is drawn.
        text.write_text("\x1b[?25l" + "\n".join(lines), encoding="utf-8")
        with Display(1600, 1000) as d:
            app = d.run(["xterm", "-geometry", f"{cols}x{rows}+0+0", "-fa", "DejaVu Sans Mono", "-fs", str(size),
                         "-fg", fg, "-bg", bg, "-bw", "0", "+sb", "-e", f"cat {text}; sleep 60"], 2.0)
            # xterm's window size in pixels, from its cell size and the font.
            width, height = window_size(d)
            d.capture(out / f"{name}.png", width, height)
            stop(app)
    (out / f"{name}.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")


def has(tool):
    return any((Path(p) / tool).exists() for p in os.environ.get("PATH", "").split(":"))


def window_size(display):
    tree = subprocess.run(["xwininfo", "-display", display.name, "-root", "-children"], capture_output=True,
                          text=True, env=display.env, check=True).stdout
    # A child line reads like '0x200003 "xterm": ("xterm" "XTerm")  724x346+0+0  +0+0'.
    for line in tree.splitlines():
        if '"xterm"' not in line:
            continue
        for part in line.split():
            if part[0].isdigit() and "x" in part and "+" in part:
                w, h = part.split("+")[0].split("x")
                return int(w), int(h)
    raise SystemExit("the xterm window was not found")


def page(out, name, body_html, truth, width, height, css):
    with tempfile.TemporaryDirectory() as tmp:
        doc = Path(tmp) / "page.html"
        doc.write_text(f"<!doctype html><meta charset=utf-8><style>{css}</style><body>{body_html}</body>",
                       encoding="utf-8")
        with Display(width, height + MINIBROWSER_TOOLBAR) as d:
            app = d.run([MINIBROWSER, doc.as_uri()], 5.0)
            d.capture(out / f"{name}.png", width, height, MINIBROWSER_TOOLBAR)
            stop(app)
    (out / f"{name}.txt").write_text(truth + "\n", encoding="utf-8")


DIALOG = r"""
import json, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Pango
spec = json.loads(sys.argv[1])
win = Gtk.Window(title="dialog")
win.set_decorated(False)
win.move(0, 0)
win.set_default_size(spec["width"], spec["height"])
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
box.set_border_width(18)
for kind, text in spec["rows"]:
    if kind == "title":
        w = Gtk.Label(); w.set_markup("<b><big>" + text.replace("&", "&amp;").replace("<", "&lt;") + "</big></b>")
        w.set_xalign(0)
    elif kind == "label":
        w = Gtk.Label(label=text); w.set_xalign(0); w.set_line_wrap(False)
    elif kind == "entry":
        w = Gtk.Entry(); w.set_text(text)
    elif kind == "check":
        w = Gtk.CheckButton(label=text); w.set_active(True)
    elif kind == "buttons":
        w = Gtk.Box(spacing=12); w.set_halign(Gtk.Align.END)
        for b in text: w.pack_start(Gtk.Button(label=b), False, False, 0)
    box.pack_start(w, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
"""


def dialog(out, name, rows, width, height):
    spec = json.dumps({"rows": rows, "width": width, "height": height})
    with Display(width, height) as d:
        app = d.run(["/usr/bin/python3", "-c", DIALOG, spec], 2.5)
        d.capture(out / f"{name}.png", width, height)
        stop(app)
    truth = []
    for kind, text in rows:
        truth.append(" ".join(text) if kind == "buttons" else text)
    (out / f"{name}.txt").write_text("\n".join(truth) + "\n", encoding="utf-8")


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "fixtures" / "ocr_screens"
    out.mkdir(parents=True, exist_ok=True)
    for tool in ("Xvfb", "xterm", "import", "xwininfo"):
        if not has(tool):
            raise SystemExit(f"{tool} is needed (apt install xvfb xterm imagemagick x11-utils)")
    rng = random.Random(120)

    # Terminals: logs, shell sessions and wrapped prose, light and dark, three font sizes.
    looks = [(11, "black", "white"), (12, "gray90", "black"), (13, "black", "white"), (10, "gray85", "gray15"),
             (12, "black", "white"), (14, "white", "black"), (11, "green", "black"), (12, "black", "gray95")]
    for i, (size, fg, bg) in enumerate(looks):
        if i % 3 == 0:
            lines = [log_line(rng) for _ in range(18)]
        elif i % 3 == 1:
            lines = shell_block(rng) + shell_block(rng)
        else:
            lines = wrap(" ".join(sentence(rng) for _ in range(14)), 78)[:20]
        terminal(out, f"en_term_{i + 1:02d}", lines, 90, max(len(lines) + 1, 10), size, fg, bg)

    # Pages: paragraphs under a heading, a list and a table, in several fonts and sizes.
    fonts = ["DejaVu Sans", "DejaVu Serif", "Nimbus Sans", "Nimbus Roman", "DejaVu Sans", "URW Gothic",
             "P052", "Nimbus Sans"]
    sizes = [15, 16, 14, 18, 13, 16, 17, 15]
    for i, (font, size) in enumerate(zip(fonts, sizes)):
        css = f"body{{font-family:'{font}';font-size:{size}px;margin:24px;max-width:760px;color:#222;background:#fff}}"
        heading = " ".join(rng.choice(WORDS) for _ in range(4)).title()
        paras = [" ".join(sentence(rng) for _ in range(3)) for _ in range(3)]
        items = [sentence(rng, 4, 8) for _ in range(3)]
        body = f"<h2>{html.escape(heading)}</h2>" + "".join(f"<p>{html.escape(p)}</p>" for p in paras)
        body += "<ul>" + "".join(f"<li>{html.escape(t)}</li>" for t in items) + "</ul>"
        truth = [heading, *paras, *items]
        if i % 2 == 1:
            rows = [["Item", "Qty", "Price"]] + [
                [f"{rng.choice(WORDS).capitalize()} {rng.choice(WORDS)}", str(rng.randint(1, 40)),
                 f"{rng.randint(1, 999)}.{rng.randint(0, 99):02d} EUR"] for _ in range(4)]
            body += "<table cellpadding=6>" + "".join(
                "<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in r) + "</tr>" for r in rows) + "</table>"
            truth += [" ".join(r) for r in rows]
        page(out, f"en_page_{i + 1:02d}", body, "\n".join(truth), 820, 720, css)

    # GTK dialogs.
    for i in range(7):
        title = f"{rng.choice(WORDS).capitalize()} {rng.choice(WORDS)} {rng.choice(WORDS)}"
        rows = [["title", title],
                ["label", f"Invoice {2020 + i}-{rng.randint(100, 999)} Total: {rng.randint(1, 9)},{rng.randint(100, 999)} EUR"],
                ["label", sentence(rng, 5, 9)],
                ["label", sentence(rng, 5, 9)],
                ["entry", f"Server room {chr(65 + i)} {rng.choice(WORDS)} {rng.randint(1, 99)}"],
                ["check", f"Remember this {rng.choice(WORDS)} for {rng.randint(2, 30)} days"],
                ["buttons", [rng.choice(["Cancel", "Close", "Back"]), rng.choice(["Save", "Apply", "Open file"])]]]
        dialog(out, f"en_dialog_{i + 1:02d}", rows, 620, 330)

    # Chinese: pages, dialogs and a terminal.
    for i in range(3):
        css = f"body{{font-family:'WenQuanYi Micro Hei';font-size:{[15, 17, 14][i]}px;margin:24px;max-width:720px}}"
        picked = rng.sample(ZH_SENTENCES, 8)
        body = "".join(f"<p>{html.escape(s)}。</p>" for s in picked)
        page(out, f"zh_page_{i + 1:02d}", body, "\n".join(s + "。" for s in picked), 780, 520, css)
    for i in range(2):
        picked = rng.sample(ZH_SENTENCES, 3)
        rows = [["title", ["导出全部页面", "同步设置"][i]], ["label", picked[0]], ["label", picked[1]],
                ["entry", picked[2][:12]], ["check", "下次不再提示"], ["buttons", ["取消", "确定"]]]
        dialog(out, f"zh_dialog_{i + 1:02d}", rows, 620, 300)
    terminal(out, "zh_term_01", rng.sample(ZH_SENTENCES, 10), 90, 12, 12, "black", "white")


if __name__ == "__main__":
    main()
