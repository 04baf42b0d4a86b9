#!/usr/bin/env python3
"""Survey: generates files of many kinds with the ffmpeg command, decodes each through the tool
and through ffmpeg, and prints one verdict per stream.

    scripts/survey.py [WORD...]   # only the cases whose file name contains a WORD

Environment: TOOL (default build/bin/yoruna-decode), OUT (default survey-out/, where the inputs
are kept between runs). Not run by CI; the verdicts are for reading:

- video: the pictures' checksums against `ffmpeg -f framemd5` in the first pixel format whose
  first picture matches ours, repeats collapsed (our timeline fills holes and tails); the rows,
  the start, the end and the gaps between our rows.
- audio: our WAV (--audio-out) against ffmpeg's decode in the same sample format: the silence our
  timeline puts before ffmpeg's first sample (lead), then sample for sample, then how many samples
  more (tail > 0) or fewer we give at the end.
- text subtitles: --subs-out .srt against `ffmpeg -f srt`; bitmap subtitles: our events' starts
  and rectangle counts beside the packets' times.
"""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.environ.get("TOOL", os.path.join(ROOT, "build", "bin", "yoruna-decode"))
OUT = os.path.abspath(os.environ.get("OUT", os.path.join(ROOT, "survey-out")))
FFMPEG = "ffmpeg -nostdin -y -hide_banner -loglevel error"

V = "-f lavfi -i testsrc2=size=176x144:rate=25:duration=2"
A = "-f lavfi -i sine=frequency=440:duration=2"
VA = V + " -f lavfi -i sine=frequency=440:duration=2"
S2 = "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2:s=48000"


def channels(n, rate=48000):
    expr = "|".join(f"0.2*sin({300 + 100 * i}*2*PI*t)" for i in range(n))
    return f"-f lavfi -i aevalsrc='{expr}':d=2:s={rate}"


TEXTS = {
    "styles.ass": """[Script Info]
ScriptType: v4.00+
PlayResX: 384
PlayResY: 288

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,2,2,10,10,10,1
Style: Top,Arial,24,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,2,2,8,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hello {\\i1}world{\\i0}
Dialogue: 1,0:00:01.00,0:00:02.00,Top,,0,0,0,,{\\pos(100,50)}Overlapping top line
Dialogue: 0,0:00:02.50,0:00:03.00,Default,,0,0,0,,Line one\\NLine two
""",
    "positions.vtt": """WEBVTT

00:00:00.500 --> 00:00:01.500 position:10% align:start line:0
Top <b>bold</b> left

00:00:01.000 --> 00:00:02.000 line:90% size:50%
Bottom half &amp; more

00:00:02.500 --> 00:00:03.000
<i>Plain</i>
""",
}

# (file, ffmpeg arguments, text subtitles?). SRC:name stands for the path of an earlier case.
CASES = [
    # audio codecs and containers
    ("alac.m4a", A + " -c:a alac"),
    ("alac.caf", S2 + " -c:a alac"),
    ("mp2.mp2", S2 + " -c:a mp2"),
    ("eac3-51.eac3", channels(6) + " -channel_layout 5.1 -c:a eac3"),
    ("dca.mkv", S2 + " -strict -2 -c:a dca"),
    ("truehd.mkv", S2 + " -strict -2 -c:a truehd"),
    ("mlp.mlp", S2 + " -strict -2 -c:a mlp"),
    ("wavpack.wv", S2 + " -c:a wavpack"),
    ("tta.tta", S2 + " -c:a tta"),
    ("pcm_s16be.mov", S2 + " -c:a pcm_s16be"),
    ("pcm_s24le.mkv", S2 + " -c:a pcm_s24le"),
    ("pcm_s16le.caf", S2 + " -c:a pcm_s16le"),
    ("pcm_s24be.aiff", S2 + " -c:a pcm_s24be"),
    ("pcm_mulaw.au", A + " -ar 8000 -c:a pcm_mulaw"),
    ("pcm_u8.wav", A + " -c:a pcm_u8"),
    ("pcm-7ch.mkv", channels(7) + " -c:a pcm_s16le"),
    ("adpcm_ima_wav.wav", S2 + " -c:a adpcm_ima_wav"),
    ("adpcm_ms.wav", S2 + " -c:a adpcm_ms"),
    ("adpcm_ima_qt.mov", S2 + " -c:a adpcm_ima_qt"),
    ("adpcm_swf.flv", A + " -ar 22050 -c:a adpcm_swf"),
    ("wmav1.asf", S2 + " -ar 44100 -c:a wmav1"),
    ("wmav2.wma", S2 + " -ar 44100 -c:a wmav2"),
    ("speex.ogg", A + " -ar 16000 -c:a libspeex"),
    ("gsm.wav", A + " -ar 8000 -c:a libgsm_ms"),
    ("nellymoser.flv", A + " -ar 22050 -c:a nellymoser"),
    ("aac-6.1.mkv", channels(7) + " -channel_layout 6.1 -c:a aac"),
    ("aac-7.1.mp4", channels(8) + " -channel_layout 7.1 -c:a aac"),
    ("opus-7.1.ogg", channels(8) + " -channel_layout 7.1 -c:a libopus"),
    ("aac-8k.m4a", A + " -ar 8000 -c:a aac"),
    ("flac-96k.flac", S2.replace("s=48000", "s=96000") + " -sample_fmt s32 -c:a flac"),
    ("pcm-192k24.wav", S2.replace("s=48000", "s=192000") + " -c:a pcm_s24le"),
    ("mp3.wav", A + " -c:a libmp3lame"),
    ("opus.mp4", S2 + " -c:a libopus"),
    ("latm.latm", S2 + " -c:a aac -f latm"),
    ("vorbis-1.ogg", A + " -c:a libvorbis"),
    ("vorbis-2.ogg", S2.replace("s=48000", "s=22050") + " -c:a libvorbis"),
    # video codecs and containers
    ("wmv2.wmv", V + " -c:v wmv2 -f lavfi -i sine=d=2 -c:a wmav2"),
    ("flv1.flv", V + " -c:v flv"),
    ("h263.3gp", V + " -c:v h263"),
    ("msmpeg4.avi", V + " -c:v msmpeg4"),
    ("mpeg1.mpg", VA + " -c:v mpeg1video -c:a mp2 -f mpeg"),
    ("mpeg2-ps.mpg", VA + " -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f mpeg"),
    ("mpeg2.vob", VA + " -c:v mpeg2video -bf 2 -g 12 -c:a ac3 -f vob"),
    ("vp8-alpha.webm", V + ",format=yuva420p -c:v libvpx -auto-alt-ref 0"),
    ("whole3.mp4", VA.replace("duration=2", "duration=3") + " -c:v libx264 -bf 2 -g 25 -c:a aac"),
    ("edit-list.mov", "-ss 0.7 -i SRC:whole3.mp4 -c copy"),
    ("ts-offset.ts", V + " -c:v libx264 -output_ts_offset 1000"),
    ("ts-wrap.ts", VA.replace("duration=2", "duration=4")
     + " -c:v libx264 -c:a aac -output_ts_offset 95441.5"),
    ("mkv-live.mkv", VA + " -c:v libx264 -c:a libvorbis -live 1"),
    ("two-video.mp4", V + " -f lavfi -i testsrc=size=160x120:rate=30:duration=2 -map 0 -map 1 "
     "-c:v libx264"),
    ("cover.m4a", A + " -f lavfi -i testsrc2=size=64x64:duration=0.04 -map 0 -map 1 -c:a aac "
     "-c:v mjpeg -disposition:v attached_pic"),
    ("avi-mp3.avi", VA + " -c:v mpeg4 -c:a libmp3lame"),
    ("mxf.mxf", "-f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -f lavfi -i "
     "sine=duration=1:sample_rate=48000 -c:v mpeg2video -b:v 10M -c:a pcm_s16le"),
    ("rv10.rm", VA + " -c:v rv10 -c:a ac3"),
    ("m2ts.m2ts", VA + " -c:v libx264 -c:a ac3 -mpegts_m2ts_mode 1"),
    ("theora.ogv", VA + " -c:v libtheora -c:a libvorbis"),
    ("ts-part.ts", VA.replace("duration=2", "duration=1") + " -c:v libx264 -g 25 -c:a aac"),
    ("ts-part-100.ts", VA.replace("duration=2", "duration=1")
     + " -vf hflip -c:v libx264 -g 25 -c:a aac -output_ts_offset 100"),
    # subtitles
    ("ass-styles.mkv", "-i TEXT:styles.ass -c:s ass", True),
    ("webvtt.vtt", "-i TEXT:positions.vtt -c:s copy", True),
    ("mov_text.mp4", V.replace("duration=2", "duration=3") + " -i TEXT:styles.ass -map 0 -map 1 "
     "-c:v libx264 -c:s mov_text", True),
]


def run(command):
    return subprocess.run(command, shell=True, capture_output=True)


def make(name, args):
    path = os.path.join(OUT, name)
    if os.path.exists(path):
        return path, None
    for word in args.split():
        for prefix in ("SRC:", "TEXT:"):
            if word.startswith(prefix):
                source = os.path.join(OUT, word[len(prefix):])
                if prefix == "SRC:":
                    make(word[len(prefix):], dict((c[0], c[1]) for c in CASES)[word[len(prefix):]])
                if prefix == "TEXT:" and not os.path.exists(source):
                    with open(source, "w") as f:
                        f.write(TEXTS[word[len(prefix):]])
                args = args.replace(word, f"'{source}'")
    result = run(f"{FFMPEG} {args} '{path}'")
    if result.returncode != 0:
        return None, result.stderr.decode(errors="replace")[-300:]
    return path, None


def rows(text):
    out = []
    for line in text.splitlines():
        fields = [x.strip() for x in line.split(",")]
        if line.startswith("#") or len(fields) < 6:
            continue
        out.append((int(fields[2]), int(fields[3]), fields[5]))
    return out


def collapsed(hashes):
    out = []
    for h in hashes:
        if not out or out[-1] != h:
            out.append(h)
    return out


PIXEL_FORMATS = ["yuv420p", "yuva420p", "yuv422p", "yuv444p", "rgb24", "bgr24", "gray", "bgra",
                 "rgba", "yuv410p", "yuv411p", "yuv440p", "yuva444p", "argb", "abgr"]


def video(path, n):
    result = run(f"'{TOOL}' --quiet --streams v:{n} --framemd5 - '{path}'")
    ours = rows(result.stdout.decode())
    if result.returncode != 0 or not ours:
        return f"tool status {result.returncode}, {len(ours)} rows"
    for pixfmt in PIXEL_FORMATS:
        reference = rows(run(f"ffmpeg -nostdin -v error -i '{path}' -map 0:v:{n} -pix_fmt "
                             f"{pixfmt} -f framemd5 -").stdout.decode())
        if reference and ours[0][2] in [r[2] for r in reference[:3]]:
            break
    else:
        return "DIFFERS: no pixel format gives our first picture"
    a, b = collapsed([r[2] for r in ours]), collapsed([r[2] for r in reference])
    gaps = sum(1 for x, y in zip(ours, ours[1:]) if x[0] + x[1] != y[0])
    verdict = "matches" if a == b else f"DIFFERS ({len(a)} distinct pictures, ffmpeg {len(b)})"
    return (f"{verdict} ({pixfmt}, {len(ours)} rows, ffmpeg {len(reference)}, "
            f"{ours[0][0]} to {ours[-1][0] + ours[-1][1]} us, {gaps} gaps)")


def audio(path, n):
    wav = f"{path}.a{n}.wav"
    result = run(f"'{TOOL}' --quiet --streams a:{n} --audio-out '{wav}' '{path}'")
    if result.returncode != 0:
        return f"tool status {result.returncode}"
    info = run(f"ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
               f"channel_layout -of csv=p=0 '{wav}'").stdout.decode().strip().split(",")
    raw = info[0][4:]
    frame = {"f32le": 4, "s16le": 2, "s32le": 4, "u8": 1, "f64le": 8}.get(raw, 4) * int(info[2])
    ours = run(f"ffmpeg -nostdin -v error -i '{wav}' -f {raw} -c:a copy -").stdout
    reference = run(f"ffmpeg -nostdin -v error -i '{path}' -map 0:a:{n} -f {raw} -").stdout
    at = ours.find(reference[:4096]) if reference else -1
    if at < 0:
        return f"DIFFERS: ffmpeg's first samples are not in ours ({','.join(info)})"
    rest = ours[at:]
    common = min(len(rest), len(reference))
    if rest[:common] != reference[:common]:
        first = next(i for i in range(common) if rest[i] != reference[i])
        return f"DIFFERS from sample {first // frame} ({','.join(info)})"
    return (f"matches (lead {at // frame}, tail {(len(rest) - len(reference)) // frame} samples, "
            f"{','.join(info)})")


def subtitles(path, n, text):
    if text:
        out = f"{path}.s{n}.srt"
        result = run(f"'{TOOL}' --quiet --streams s:{n} --subs-out '{out}' '{path}'")
        if result.returncode != 0:
            return f"tool status {result.returncode}"
        reference = run(f"ffmpeg -nostdin -v error -i '{path}' -map 0:s:{n} -f srt -").stdout
        with open(out, "rb") as f:
            return "matches" if f.read() == reference else "DIFFERS from ffmpeg -f srt"
    out = f"{path}.s{n}.jsonl"
    result = run(f"'{TOOL}' --quiet --streams s:{n} --subs-out '{out}' '{path}'")
    if result.returncode != 0:
        return f"tool status {result.returncode}"
    with open(out) as f:
        events = [json.loads(line) for line in f]
    packets = run(f"ffprobe -v error -select_streams s:{n} -show_entries packet=pts_time -of "
                  f"csv=p=0 '{path}'").stdout.decode().split()
    return (f"{len(events)} events at {[e['start'] for e in events][:6]} with "
            f"{[len(e['rects']) for e in events][:6]} rectangles; packets at {packets[:6]}")


def survey(name, args, text=False):
    path, error = make(name, args)
    if path is None:
        print(f"{name}: cannot be made: {error.strip()}")
        return
    report = path + ".json"
    result = run(f"'{TOOL}' --quiet --report '{report}' '{path}'")
    try:
        with open(report) as f:
            streams = json.load(f)["streams"]
    except (OSError, ValueError):
        print(f"{name}: tool status {result.returncode}: "
              f"{result.stderr.decode(errors='replace').strip()[:300]}")
        return
    print(f"{name}: status {result.returncode}")
    counts = {"video": 0, "audio": 0, "subtitle": 0}
    for s in streams:
        media = s["media"]
        n = counts[media]
        counts[media] += 1
        check = {"video": lambda: video(path, n), "audio": lambda: audio(path, n),
                 "subtitle": lambda: subtitles(path, n, text)}[media]
        print(f"  {media}:{n} {s['codec']} [{s['first_start']}, {s['last_end']}] {check()}")
    sys.stdout.flush()


def main():
    os.makedirs(OUT, exist_ok=True)
    words = sys.argv[1:]
    for case in CASES:
        if not words or any(w in case[0] for w in words):
            survey(*case)
    # Inputs made of others: files one after the other.
    joined = [("chained.ogg", ["vorbis-1.ogg", "vorbis-2.ogg"]),
              ("ts-again.ts", ["ts-part.ts", "ts-part.ts"]),
              ("ts-ahead.ts", ["ts-part.ts", "ts-part-100.ts"])]
    for name, parts in joined:
        if words and not any(w in name for w in words):
            continue
        paths = [make(p, dict((c[0], c[1]) for c in CASES)[p])[0] for p in parts]
        if all(paths):
            with open(os.path.join(OUT, name), "wb") as f:
                for part in paths:
                    with open(part, "rb") as p:
                        f.write(p.read())
            survey(name, "-version")


if __name__ == "__main__":
    main()
