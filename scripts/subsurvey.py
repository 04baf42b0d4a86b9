#!/usr/bin/env python3
"""Subtitle survey: makes text and bitmap subtitle inputs of many kinds, decodes each subtitle
stream with the tool and with libavcodec's own loop, and prints one verdict per stream.

    scripts/subsurvey.py [WORD...]   # only the inputs whose name contains a WORD

Environment: BUILD (default build/, which holds bin/yoruna-decode, bin/subtitle_reference and
bin/subtitle_media), OUT (default subsurvey-out/, where the inputs are kept between runs). Not
run by CI; the verdicts are for reading:

- text streams: the tool's `--subs-out .srt` against `ffmpeg -i F -map 0:s:N -f srt -` byte for
  byte, and the tool's `.jsonl` events (start, duration, rectangle types and texts, the ASS
  dialogue lines included) against bin/subtitle_reference (avcodec_decode_subtitle2 per packet,
  as ffmpeg decodes);
- bitmap streams: the `.jsonl` events against bin/subtitle_reference, field by field: start,
  duration, rectangle count, position and size, the index bitmap's MD5 and the palette. The
  plug-in fixes PGS and DVB display times, adapts DVD palettes and rescales DVB bitmaps to the
  video's frame by design; the verdict names each field that differs so that these read apart
  from faults.
"""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD", os.path.join(ROOT, "build")))
TOOL = os.path.join(BUILD, "bin", "yoruna-decode")
REFERENCE = os.path.join(BUILD, "bin", "subtitle_reference")
MEDIA = os.path.join(BUILD, "bin", "subtitle_media")
OUT = os.path.abspath(os.environ.get("OUT", os.path.join(ROOT, "subsurvey-out")))
FFMPEG = "ffmpeg -nostdin -y -hide_banner -loglevel error"
V3 = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3"

SRT_TAGS = """1
00:00:00,500 --> 00:00:01,500
<i>Italic</i> and <b>bold</b> and <u>under</u>

2
00:00:01,200 --> 00:00:02,400
<font color="#ff0000">Red</font> <font color="blue" size="20">blue big</font>
second line

3
00:00:02,400 --> 00:00:02,400
Zero length

4
00:00:03,000 --> 00:00:04,000
<b><i>Nested</i></b> &amp; {\\an8}override top

5
00:00:03,500 --> 00:00:05,000
Overlaps four
"""

SRT_MESSY = ("\ufeff1\r\n00:00:00,100 --> 00:00:01,000\r\nBOM, CRLF\r\n\r\n\r\n"
             "2\r\n00:00:01,500 --> 00:00:02,000\r\nLine one\r\n\r\nafter a blank line\r\n\r\n"
             "3\r\n00:00:02,000 --> 00:00:03,000  X1:10 X2:100 Y1:10 Y2:50\r\nCoordinates\r\n"
             "\r\n4\r\n0:0:4,5 --> 0:0:5,25\r\nShort times\r\n\r\n"
             "6\r\n00:00:06,000 --> 00:00:05,000\r\nEnds before it starts\r\n")

SRT_LATIN1 = "1\n00:00:00,500 --> 00:00:01,500\nCaf\xe9 na\xefve \xe0 la cr\xe8me\n\n2\n" \
             "00:00:02,000 --> 00:00:03,000\n\xabGuillemets\xbb \xa9 \xb0C\n"

ASS = """[Script Info]
ScriptType: v4.00+
PlayResX: 640
PlayResY: 360
WrapStyle: 0

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,2,2,10,10,10,1
Style: Top,Arial,24,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,2,2,8,10,10,10,1
Style: Sign,Verdana,30,&H000000FF,&H000000FF,&H00FFFFFF,&H80000000,0,-1,-1,0,120,100,2,5,3,1,0,5,20,20,20,1
Style: Song,Georgia,18,&H00FF00FF,&H000000FF,&H00000000,&H00000000,0,1,0,1,100,100,0,0,1,1,1,1,30,30,15,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:02.00,0:00:03.00,Default,Bob,0,0,0,,Out of order: written first, shown third
Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hello {\\i1}world{\\i0} {\\b1}bold{\\b0}
Dialogue: 1,0:00:00.50,0:00:02.00,Top,,0,0,0,,Same start, {\\c&H00FF00&}green{\\r} top
Dialogue: 0,0:00:01.00,0:00:04.00,Sign,,0,0,0,,{\\pos(320,100)\\fad(200,200)}Sign with position
Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,A comment line
Dialogue: 0,0:00:03.00,0:00:03.50,Song,,0,0,0,Karaoke,{\\k20}La {\\k30}la {\\kf40}la
Dialogue: 0,0:00:03.50,0:00:04.50,Default,,0,0,0,,Line one\\NLine two\\nsoft break\\hhard space
Dialogue: 2,0:00:04.00,0:00:05.00,Top,,0,0,0,,{\\an7\\fs12\\u1}small{\\u0} {\\s1}strike{\\s0} {\\fnCourier}font
Dialogue: 0,0:00:04.00,0:00:05.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}drawing
"""

SSA = """[Script Info]
ScriptType: v4.00

[V4 Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding
Style: Default,Arial,20,16777215,255,0,0,0,0,1,2,2,2,10,10,10,0,0
Style: Alt,Arial,22,65535,255,0,0,-1,0,1,2,2,6,10,10,10,0,0

[Events]
Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: Marked=0,0:00:00.50,0:00:01.50,Default,,0000,0000,0000,,SSA line {\\i1}italic{\\i0}
Dialogue: Marked=0,0:00:01.00,0:00:02.50,Alt,,0000,0000,0000,,Alt style top
"""

VTT = """WEBVTT
Kind: captions

NOTE a comment block
that spans lines

intro
00:00:00.500 --> 00:00:01.500 position:10% align:start line:0
<v Bob>Top <b>bold</b> left</v>

00:00:01.000 --> 00:00:02.000 line:90% size:50%
<c.yellow>Bottom half</c> &amp; &lt;more&gt;

00:02.500 --> 00:03.000
<i>Short</i> <u>times</u>

3
00:00:03.000 --> 00:00:04.000 vertical:rl
<v.loud Ann>Voice with class</v> <ruby>漢<rt>kan</rt></ruby>
"""

MICRODVD = """{1}{1}25
{12}{37}First {y:i}italic line|second line
{50}{75}{c:$0000FF}Red text
{100}{100}Zero frames
{125}{150}{Y:b}Bold all|Still bold
"""

MICRODVD_NORATE = """{25}{50}No frame rate line
{75}{100}Second
{125}{150}Third
"""

SUBVIEWER = """[INFORMATION]
[TITLE]Survey
[AUTHOR]
[SOURCE]
[PRG]
[FILEPATH]
[DELAY]0
[CD TRACK]0
[COMMENT]
[END INFORMATION]
[SUBTITLE]
[COLF]&HFFFFFF,[STYLE]bd,[SIZE]18,[FONT]Arial
00:00:00.50,00:00:01.50
First line[br]second line

00:00:02.00,00:00:03.25
Another
"""

SUBVIEWER1 = """******** START SCRIPT ********
[00:00:01]
First subviewer1 line
[00:00:03]

[00:00:04]
Second|two lines
[00:00:06]
******** END SCRIPT ********
"""

SAMI = """<SAMI>
<HEAD>
<TITLE>Survey</TITLE>
<STYLE TYPE="text/css">
<!--
P { font-family: Arial; color: white; }
.ENUSCC { Name: English; lang: en-US; }
-->
</STYLE>
</HEAD>
<BODY>
<SYNC Start=500><P Class=ENUSCC>First <i>line</i><br>second
<SYNC Start=1500><P Class=ENUSCC>&nbsp;
<SYNC Start=2000><P Class=ENUSCC><font color="#ff0000">Red</font> text
<SYNC Start=3000><P Class=ENUSCC>Third, no clearing
<SYNC Start=4000><P Class=ENUSCC>&nbsp;
</BODY>
</SAMI>
"""

MPL2 = """[5][15]First line|second line
[20][30]/Italic line
[35][35]Zero
[40][55]Last
"""

JACOSUB = """#TITLE Survey
#TIMERES 30
0:00:00.15 0:00:01.15 D First {\\i1}line{\\i0}\\nsecond
0:00:02.00 0:00:03.00 VL Left low
0:00:03.10 0:00:04.00 D Last
"""

REALTEXT = """<window type="generic" duration="00:00:10.00" width="320" height="240">
<time begin="00:00:00.50" end="00:00:01.50"/><clear/>First <b>line</b>
<time begin="00:00:02.00"/><clear/>Second line<br/>two
<time begin="00:00:04.00" end="00:00:05.00"/><clear/>Third
</window>
"""

PJS = """5,15,"First line"
20,30,"Second|two lines"
35,50,"Third"
"""

VPLAYER = """00:00:00.50:First line
00:00:02:Second|two lines
00:00:04.25:Third
"""

STL = """//Font select and font size
$FontName       = Arial
$FontSize       = 30
00:00:00:12 , 00:00:01:12 , First line
00:00:02:00 , 00:00:03:00 , Second|two lines
00:00:04:00 , 00:00:05:00 , ^IThird italic^I
"""

LRC = """[ti:Survey]
[ar:Nobody]
[offset:0]
[00:00.50]First lyric line
[00:02.00]Second lyric line
[00:04.25][00:06.00]Repeated line
[00:08.00]
"""

AQT = """-->> 000012
First line
second line
-->> 000037

-->> 000050
Red
-->> 000075
"""

SCC = ("Scenarist_SCC V1.0\n\n00:00:01:00\t9420 9420 94ae 94ae 9452 9452 97a1 97a1 c845 4c4c "
       "4f80 942c 942c 8080 8080 942f 942f\n\n00:00:03:00\t942c 942c\n\n00:00:04:00\t9420 "
       "9420 94ae 94ae 94d0 94d0 5745 4c4c 942f 942f\n\n00:00:06:00\t942c 942c\n")


def srt(events):
    """SubRip text of (start ms, end ms, text) events."""
    def t(ms):
        return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"
    return "".join(f"{i + 1}\n{t(a)} --> {t(b)}\n{text}\n\n" for i, (a, b, text) in enumerate(events))


SRT_LONG = srt([(i * 700, i * 700 + 650 + (i % 3) * 300, f"Event {i} <i>of</i> many")
                for i in range(2000)])
SRT_OVERLAP = srt([(0, 3000, "Long under"), (500, 1000, "Short over"), (500, 2500, "Same start"),
                   (2900, 4000, "Ends after the first"), (4000, 4000, "Nothing")])

# Each text source: name -> (content, encoding of the file).
TEXTS = {
    "tags.srt": (SRT_TAGS, "utf-8"),
    "messy.srt": (SRT_MESSY, "utf-8"),
    "overlap.srt": (SRT_OVERLAP, "utf-8"),
    "long.srt": (SRT_LONG, "utf-8"),
    "utf16le.srt": ("\ufeff" + SRT_TAGS, "utf-16-le"),
    "utf16be.srt": ("\ufeff" + SRT_TAGS, "utf-16-be"),
    "latin1.srt": (SRT_LATIN1, "latin-1"),
    "unordered.srt": (srt([(3000, 4000, "Third"), (500, 1500, "First"), (1500, 2500, "Second"),
                           (500, 1000, "First again")]), "utf-8"),
    "cp1251.srt": ("1\n00:00:00,500 --> 00:00:01,500\nПривет, мир\n\n", "cp1251"),
    "styles.ass": (ASS, "utf-8"),
    "v4.ssa": (SSA, "utf-8"),
    "cues.vtt": (VTT, "utf-8"),
    "frames.sub": (MICRODVD, "utf-8"),
    "norate.sub": (MICRODVD_NORATE, "utf-8"),
    "subviewer.sub": (SUBVIEWER, "utf-8"),
    "subviewer1.sub": (SUBVIEWER1, "utf-8"),
    "sami.smi": (SAMI, "utf-8"),
    "mpl2.txt": (MPL2, "utf-8"),
    "jacosub.jss": (JACOSUB, "utf-8"),
    "realtext.rt": (REALTEXT, "utf-8"),
    "pjs.pjs": (PJS, "utf-8"),
    "vplayer.txt": (VPLAYER, "utf-8"),
    "spruce.stl": (STL, "utf-8"),
    "lyrics.lrc": (LRC, "utf-8"),
    "aqtitle.aqt": (AQT, "utf-8"),
    "captions.scc": (SCC, "utf-8"),
}

# (input, how it is made, options) where "how" is TEXT (the text source itself), ffmpeg arguments
# with SRC:name for an earlier input, or BITMAP (made by bin/subtitle_media); options: "charset"
# for --sub-charset / -sub_charenc, "streams" for the number of subtitle streams.
CASES = [
    ("tags.srt", "TEXT", {}),
    ("messy.srt", "TEXT", {}),
    ("overlap.srt", "TEXT", {}),
    ("long.srt", "TEXT", {}),
    ("utf16le.srt", "TEXT", {}),
    ("utf16be.srt", "TEXT", {}),
    ("latin1.srt", "TEXT", {"charset": "ISO-8859-1"}),
    ("cp1251.srt", "TEXT", {"charset": "CP1251"}),
    ("latin1-nocharset.srt", "-i SRC:latin1.srt -c copy -f srt", {}),
    ("unordered.srt", "TEXT", {}),
    ("styles.ass", "TEXT", {}),
    ("v4.ssa", "TEXT", {}),
    ("cues.vtt", "TEXT", {}),
    ("frames.sub", "TEXT", {}),
    ("norate.sub", "TEXT", {}),
    ("subviewer.sub", "TEXT", {}),
    ("subviewer1.sub", "TEXT", {}),
    ("sami.smi", "TEXT", {}),
    ("mpl2.txt", "TEXT", {}),
    ("jacosub.jss", "TEXT", {}),
    ("realtext.rt", "TEXT", {}),
    ("pjs.pjs", "TEXT", {}),
    ("vplayer.txt", "TEXT", {}),
    ("spruce.stl", "TEXT", {}),
    ("lyrics.lrc", "TEXT", {}),
    ("aqtitle.aqt", "TEXT", {}),
    ("captions.scc", "TEXT", {}),
    ("captions.mov", "-i SRC:captions.scc -c:s copy", {}),
    # text in containers
    ("srt-in.mkv", V3 + " -i SRC:tags.srt -map 0 -map 1 -c:v libx264 -c:s srt", {}),
    ("ass-in.mkv", V3 + " -i SRC:styles.ass -map 0 -map 1 -c:v libx264 -c:s ass", {}),
    ("ssa-in.mkv", "-i SRC:v4.ssa -c:s ssa", {}),
    ("ass.mks", "-i SRC:styles.ass -c:s copy -f matroska", {}),
    ("two-subs.mkv", "-i SRC:overlap.srt -i SRC:styles.ass -map 0 -map 1 -c:s copy",
     {"streams": 2}),
    ("latin1-in.mkv", "-sub_charenc ISO-8859-1 -i SRC:latin1.srt -c:s srt", {}),
    ("latin1-raw.mkv", "-i SRC:latin1.srt -c:s copy", {"charset": "ISO-8859-1"}),
    ("webvtt.webm", V3 + " -i SRC:cues.vtt -map 0 -map 1 -c:v libvpx -deadline realtime "
     "-c:s webvtt", {}),
    ("webvtt-in.mkv", "-i SRC:cues.vtt -c:s webvtt", {}),
    ("mov_text.mp4", V3 + " -i SRC:tags.srt -map 0 -map 1 -c:v libx264 -c:s mov_text", {}),
    ("mov_text-ass.mp4", V3 + " -i SRC:styles.ass -map 0 -map 1 -c:v libx264 -c:s mov_text", {}),
    ("mov_text.3gp", V3 + " -i SRC:overlap.srt -map 0 -map 1 -c:v h263 -s 176x144 "
     "-c:s mov_text", {}),
    ("mov_text.m4v", "-i SRC:long.srt -c:s mov_text -f mp4", {}),
    # cut from the middle: an edit list (MP4) or shifted times (Matroska, MPEG-TS)
    ("mov_text-cut.mp4", "-ss 1.1 -i SRC:mov_text.mp4 -map 0 -c copy", {}),
    ("srt-cut.mkv", "-ss 1.1 -i SRC:srt-in.mkv -map 0 -c copy", {}),
    ("ass-cut.mkv", "-ss 0.9 -i SRC:ass-in.mkv -map 0 -c copy", {}),
    ("dvb-cut.ts", "-ss 2.1 -i SRC:dvb-576.ts -map 0 -c copy", {}),
    ("dvd-cut.mkv", "-ss 2.1 -i SRC:dvd-576.mkv -map 0 -c copy", {}),
    ("srt-in.nut", "-i SRC:tags.srt -c:s srt", {}),
    ("text-in.ogg", "-f lavfi -i sine=d=3 -i SRC:tags.srt -map 0 -map 1 -c:a libvorbis "
     "-c:s srt", {}),
    ("srt-in.ts", V3 + " -i SRC:tags.srt -map 0 -map 1 -c:v libx264 -c:s srt", {}),
    ("from-microdvd.srt", "-i SRC:frames.sub", {}),
    ("microdvd-out.sub", "-i SRC:tags.srt -c:s microdvd", {}),
    ("jacosub-out.jss", "-i SRC:tags.srt -c:s jacosub", {}),
    ("lrc-out.lrc", "-i SRC:overlap.srt", {}),
    # bitmap subtitles
    ("dvd-576.mkv", "BITMAP", {}),
    ("dvd-480.mkv", "BITMAP", {}),
    ("dvb-576.ts", "BITMAP", {}),
    ("dvb-dds-1080.ts", "BITMAP", {}),
    ("dvb-576-in-1080.ts", "BITMAP", {}),
    ("dvb-576.mkv", "BITMAP", {}),
    ("dvd-two-lines.mkv", "BITMAP", {}),
    ("dvb-two-regions.ts", "BITMAP", {}),
    ("dvb-dds-1080-in-720.ts", "BITMAP", {}),
    ("dvd-two-lines.vob", "-i SRC:dvd-two-lines.mkv -map 0 -c copy -f vob", {}),
    ("xsub-two-lines.avi", "-i SRC:dvd-two-lines.mkv -map 0 -c:v mpeg4 -c:s xsub", {}),
    ("pgs-1080.sup", "BITMAP", {}),
    ("dvd.vob", "-i SRC:dvd-576.mkv -map 0 -c copy -f vob", {}),
    ("dvd.mpg", "-i SRC:dvd-576.mkv -map 0 -c copy -f mpeg", {}),
    ("dvd.mp4", "-i SRC:dvd-576.mkv -map 0 -c copy", {}),
    ("dvd-to-dvb.ts", "-i SRC:dvd-576.mkv -map 0 -c:v copy -c:s dvbsub", {}),
    ("dvd-to-dvb.mkv", "-i SRC:dvd-576.mkv -map 0 -c:v copy -c:s dvbsub", {}),
    ("dvb-to-dvd.mkv", "-i SRC:dvb-576.ts -map 0 -c:v copy -c:s dvdsub", {}),
    ("xsub.avi", "-i SRC:dvd-576.mkv -map 0 -c:v mpeg4 -c:s xsub", {}),
    ("xsub.mkv", "-i SRC:dvd-576.mkv -map 0 -c:v copy -c:s xsub", {}),
    ("pgs.mkv", "-i SRC:pgs-1080.sup -c:s copy", {}),
    ("dvd-two.mkv", "-i SRC:dvd-576.mkv -i SRC:dvd-480.mkv -map 0 -map 1:s -c copy",
     {"streams": 2}),
]


def run(command):
    # ffprobe 5.1 loops forever on EIA-608 in MP4/MOV: every command has a time limit.
    try:
        return subprocess.run(command, shell=True, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(command, -9, b"", b"timed out")


BITMAPS = {}


def make(name):
    path = os.path.join(OUT, name)
    if os.path.exists(path):
        return path, None
    how = dict((c[0], c[1]) for c in CASES)[name]
    if how == "TEXT":
        content, encoding = TEXTS[name]
        with open(path, "wb") as f:
            f.write(content.encode(encoding))
        return path, None
    if how == "BITMAP":
        if not BITMAPS:
            result = run(f"'{MEDIA}'")
            for line in result.stdout.decode().splitlines():
                key, _, made = line.partition(" ")
                BITMAPS[key] = made
        if not BITMAPS.get(name):
            return None, "bin/subtitle_media made no such input"
        with open(BITMAPS[name], "rb") as f, open(path, "wb") as o:
            o.write(f.read())
        return path, None
    args = how
    for word in how.split():
        if word.startswith("SRC:"):
            source, error = make(word[4:])
            if source is None:
                return None, error
            args = args.replace(word, f"'{source}'")
    result = run(f"{FFMPEG} {args} '{path}'")
    if result.returncode != 0:
        if os.path.exists(path):
            os.remove(path)
        return None, result.stderr.decode(errors="replace").strip()[-200:]
    return path, None


def events(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b)) if len(a) != len(b) else None


def compare_events(ours, reference):
    """Names the fields in which our events differ from the reference, with the first example."""
    if len(ours) != len(reference):
        # Empty events (clearing ones) are left out by neither side; show the counts.
        return f"{len(ours)} events, reference {len(reference)}"
    fields = {}
    for i, (a, b) in enumerate(zip(ours, reference)):
        checks = [("start", a["start"], b["start"]), ("duration", a["duration"], b["duration"]),
                  ("rects", len(a["rects"]), len(b["rects"]))]
        for j, (ra, rb) in enumerate(zip(a["rects"], b["rects"])):
            for key in ("type", "text", "x", "y", "w", "h", "bitmap_md5", "nb_colors", "palette"):
                checks.append((key, ra.get(key), rb.get(key)))
        for key, x, y in checks:
            if x != y and key not in fields:
                fields[key] = (i, x, y)
    if not fields:
        return None
    return "; ".join(f"{k} (event {i}: {str(x)[:60]} vs {str(y)[:60]})"
                     for k, (i, x, y) in fields.items())


def survey_stream(path, n, charset):
    jsonl = f"{path}.s{n}.jsonl"
    srt_out = f"{path}.s{n}.srt"
    cs = f" --sub-charset {charset}" if charset else ""
    result = run(f"'{TOOL}' --quiet --streams s:{n}{cs} --subs-out '{jsonl}' '{path}'")
    if result.returncode != 0:
        return f"tool status {result.returncode}: {result.stderr.decode(errors='replace')[:200]}"
    with open(jsonl) as f:
        ours = events(f.read())
    reference = events(run(f"'{REFERENCE}' '{path}' {n} {charset or ''}").stdout.decode())
    text = any(r["type"] != "bitmap" for e in ours + reference for r in e["rects"])
    verdicts = []
    # The reference's times against ffprobe's decoding, which states them on the input's own
    # clock: pts plus the display times, less the input's start.
    ecs = f"-sub_charenc {charset} " if charset else ""
    probe = json.loads(run(f"ffprobe -v error {ecs}-select_streams s:{n} -show_entries "
                           f"subtitle=pts,start_display_time,end_display_time,num_rects:"
                           f"format=start_time -of json '{path}'").stdout.decode() or "{}")
    start = round(float(probe.get("format", {}).get("start_time", 0) or 0) * 1e6)
    probed = [(f["pts"] + f["start_display_time"] * 1000 - start,
               (f["end_display_time"] - f["start_display_time"]) * 1000)
              for f in probe.get("frames", []) if "pts" in f]
    if probed != [(e["start"], e["duration"]) for e in reference]:
        verdicts.append(f"REFERENCE DIFFERS from ffprobe ({len(probed)} frames: {probed[:3]})")
    differs = compare_events(ours, reference)
    verdicts.append(f"events {'DIFFER: ' + differs if differs else 'match'} "
                    f"({len(ours)} events)")
    seek = seeks(path, n, charset, ours)
    if seek:
        verdicts.append(seek)
    if text:
        run(f"'{TOOL}' --quiet --streams s:{n}{cs} --subs-out '{srt_out}' '{path}'")
        expected = run(f"ffmpeg -nostdin -v error {ecs}-i '{path}' -map 0:s:{n} -f srt -").stdout
        with open(srt_out, "rb") as f:
            got = f.read()
        if got == expected:
            verdicts.append("srt matches")
        else:
            a, b = got.decode(errors="replace").split("\n\n"), expected.decode(
                errors="replace").split("\n\n")
            i = first_difference(a, b)
            verdicts.append(f"srt DIFFERS at cue {i}: {a[i] if i < len(a) else None!r} vs "
                            f"{b[i] if i < len(b) else None!r}")
    return ", ".join(verdicts)


def seeks(path, n, charset, full):
    """The events after a seek against the full decode's: those that end after the target or
    start at or after it, each with its own start (events of unknown length before the target
    are left out of the comparison)."""
    if not full:
        return None
    end = max(e["start"] for e in full) + 1000000
    cs = f" --sub-charset {charset}" if charset else ""
    failed = []
    for fraction in (0.15, 0.4, 0.7):
        target = round(end * fraction / 1000) * 1000
        out = f"{path}.s{n}.seek.jsonl"
        run(f"'{TOOL}' --quiet --streams s:{n}{cs} --seek {target / 1e6} --subs-out '{out}' "
            f"'{path}'")
        with open(out) as f:
            got = events(f.read())

        def kept(e):
            return e["start"] >= target or (e["duration"] > 0 and
                                            e["start"] + e["duration"] > target)
        def key(e):
            # An ASS line begins with its ReadOrder, which the decoder counts again from 0 after
            # the flush of a seek (as in ffmpeg).
            rects = [dict(r, text=r["text"].split(",", 1)[-1]) if r["type"] == "ass" else r
                     for r in e["rects"]]
            return e["start"], e["duration"], json.dumps(rects)
        want = [key(e) for e in full if kept(e)]
        have = [key(e) for e in got if kept(e)]
        if have != want:
            failed.append(f"{target / 1e6} s: {[h[0] for h in have][:4]} instead of "
                          f"{[w[0] for w in want][:4]}")
    return "seeks match" if not failed else "seeks DIFFER at " + "; ".join(failed)


def main():
    os.makedirs(OUT, exist_ok=True)
    words = sys.argv[1:]
    for name, _, options in CASES:
        if words and not any(w in name for w in words):
            continue
        path, error = make(name)
        if path is None:
            print(f"{name}: cannot be made: {error}")
            continue
        codecs = run(f"ffprobe -v error -select_streams s -show_entries stream=codec_name -of "
                     f"csv=p=0 '{path}'").stdout.decode().split()
        for n in range(options.get("streams", 1)):
            codec = codecs[n] if n < len(codecs) else "?"
            print(f"{name} s:{n} {codec}: {survey_stream(path, n, options.get('charset'))}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
