#!/usr/bin/env python3
"""Seek survey: for every input of scripts/survey.py and some longer ones with several groups of
pictures in each container, seeks the tool to a set of targets and compares what it delivers with
its own full decode cut at the target.

    scripts/seek-survey.py [WORD...]   # only the inputs whose file name contains a WORD

Environment: TOOL (default build/bin/yoruna-decode), OUT (default survey-out/, shared with
scripts/survey.py), JOBS (inputs surveyed side by side, default 6). Not run by CI.

Targets per input: 0, 0.001, 1 ms before and after each of the first video stream's key pictures
(up to three), the middle of a group of pictures, the middle of an audio packet, half a second
before the end, one second past it and three seeded random times. Each target is run with all
streams together (as users play files) and, where the input has more than one stream, with each
stream alone. The expected output is the full decode of the same selection:
- video: the rows whose picture ends after the target, with the same times, durations, checksums;
- audio: the WAV from sample round(target x rate) on, sample for sample (the first audio stream
  of the selection), and the framemd5 rows after the block covering the target;
- subtitles: the events that end after the target (or start at or after it).
A seek to or past a stream's end expects nothing (video's verdict there is "failed" by design).

One line per input and target that differs, then a table: kind (container, codecs) x verdict.
The packets a seek read (the report's Packets) are set beside the packets from the key picture
before the target to the end (ffprobe); `--waste` lists the seeks that read more than twice that.
"""
import array
import collections
import concurrent.futures
import importlib.util
import json
import os
import random
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("survey", os.path.join(ROOT, "scripts", "survey.py"))
survey = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(survey)

TOOL = survey.TOOL
OUT = survey.OUT

V4 = "-f lavfi -i testsrc2=size=176x144:rate=25:duration=4"
A4 = "-f lavfi -i sine=frequency=440:duration=4"
# AAC without noise substitution: its noise differs with where decoding began.
VA4 = V4 + " " + A4
PNS0 = " -aac_pns 0"
SUBS = "seek-survey.srt"
# Events of 0.7 s every second, and a long one of 2.5 s from 0.2 s (shown across a key picture).
SRT = ("1\n00:00:00,200 --> 00:00:02,700\nlong\n\n"
       + "".join(f"{i + 2}\n00:00:0{i},500 --> 00:00:0{i + 1},200\nline {i + 2}\n\n"
                 for i in range(4)))

# Inputs with several groups of pictures, by container; added to survey.py's.
CASES = [
    ("sk-h264-g12.mp4", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac" + PNS0),
    ("sk-h264-edit.mov", "-ss 0.7 -i SRC:sk-h264-g12.mp4 -c copy"),
    ("sk-h264-frag.mp4", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac" + PNS0 + " "
     "-movflags frag_keyframe+empty_moov"),
    ("sk-h264-frag-dash.mp4", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac" + PNS0 + " "
     "-movflags frag_keyframe+empty_moov+default_base_moof"),
    ("sk-hevc-g12.mp4", VA4 + " -c:v libx265 -x265-params log-level=0:keyint=12:bframes=3 -c:a aac" + PNS0),
    ("sk-h264-g12.mkv", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac" + PNS0),
    ("sk-h264-nocues.mkv", "PIPE " + VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac -aac_pns 0 -f matroska"),
    ("sk-h264-subs.mkv", VA4 + " -i TEXT:" + SUBS + " -map 0 -map 1 -map 2 -c:v libx264 -bf 2 "
     "-g 12 -c:a aac -aac_pns 0 -c:s subrip"),
    ("sk-h264-ass.mkv", VA4 + " -i TEXT:" + SUBS + " -map 0 -map 1 -map 2 -c:v libx264 -bf 2 "
     "-g 12 -c:a ac3 -c:s ass"),
    ("sk-h264-movtext.mp4", VA4 + " -i TEXT:" + SUBS + " -map 0 -map 1 -map 2 -c:v libx264 "
     "-bf 2 -g 12 -c:a aac -aac_pns 0 -c:s mov_text"),
    ("sk-vp9-g12.webm", VA4 + " -c:v libvpx-vp9 -deadline realtime -g 12 -c:a libvorbis"),
    ("sk-vp9-nocues.webm", "PIPE " + VA4 + " -c:v libvpx-vp9 -deadline realtime -g 12 "
     "-c:a libvorbis -f webm"),
    ("sk-vp8-altref.webm", VA4 + " -c:v libvpx -auto-alt-ref 1 -lag-in-frames 16 -g 12 "
     "-cpu-used 8 -c:a libvorbis"),
    ("sk-h264-g12.ts", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac" + PNS0),
    ("sk-h264-open.ts", VA4 + " -c:v libx264 -bf 3 -x264-params open-gop=1:keyint=12 -c:a mp2"),
    ("sk-hevc-open.ts", VA4 + " -c:v libx265 -x265-params log-level=0:keyint=12:open-gop=1 "
     "-c:a ac3"),
    ("sk-mpeg2-g12.ts", VA4 + " -c:v mpeg2video -bf 2 -g 12 -c:a mp2"),
    ("sk-h264-g12.m2ts", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a ac3 -mpegts_m2ts_mode 1"),
    ("sk-mpeg2-g12.mpg", VA4 + " -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f mpeg"),
    ("sk-mpeg2-g12.vob", VA4 + " -c:v mpeg2video -bf 2 -g 12 -c:a ac3 -f vob"),
    ("sk-mpeg4-g12.avi", VA4 + " -c:v mpeg4 -bf 2 -g 12 -c:a libmp3lame"),
    ("sk-h264-g12.avi", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a ac3"),
    ("sk-h264-g12.flv", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a aac" + PNS0),
    ("sk-theora-g12.ogv", VA4 + " -c:v libtheora -g 12 -c:a libvorbis"),
    ("sk-h264-g12.nut", VA4 + " -c:v libx264 -bf 2 -g 12 -c:a libmp3lame"),
    ("sk-wmv2-g12.asf", VA4 + " -c:v wmv2 -g 12 -c:a wmav2"),
    ("sk-msmpeg4-g12.wmv", VA4 + " -c:v msmpeg4 -g 12 -c:a wmav2"),
    ("sk-h264-g12.h264", V4 + " -c:v libx264 -bf 2 -g 12"),
    ("sk-hevc-g12.hevc", V4 + " -c:v libx265 -x265-params log-level=0:keyint=12:bframes=3"),
    ("sk-mpeg2-g12.m2v", V4 + " -c:v mpeg2video -bf 2 -g 12"),
    ("sk-mpeg4-g12.m4v", V4 + " -c:v mpeg4 -bf 2 -g 12 -f m4v"),
    ("sk-vp9-g12.ivf", V4 + " -c:v libvpx-vp9 -deadline realtime -g 12"),
    ("sk-aac.aac", A4 + " -c:a aac" + PNS0),
    ("sk-mp3.mp3", A4 + " -c:a libmp3lame"),
    ("sk-ac3.ac3", A4 + " -c:a ac3"),
    ("sk-flac.flac", A4 + " -c:a flac"),
    ("sk-vorbis.ogg", A4 + " -c:a libvorbis"),
    ("sk-pcm.wav", A4 + " -c:a pcm_s16le"),
]

survey.TEXTS[SUBS] = SRT
survey.CASES.extend(CASES)


def run(command):
    return subprocess.run(command, shell=True, capture_output=True)


def probe(path):
    """Streams, the input's start and end, the first video stream's key times and packets, the
    first audio stream's packet times (seconds on the host's timeline)."""
    info = json.loads(run(f"ffprobe -v error -show_entries format=start_time,duration:"
                          f"stream=index,codec_type,codec_name -of json '{path}'").stdout or b"{}")
    start = float(info.get("format", {}).get("start_time") or 0)
    duration = float(info.get("format", {}).get("duration") or 0)
    packets = {}
    for kind in ("v", "a"):
        rows = run(f"ffprobe -v error -select_streams {kind}:0 -show_entries "
                   f"packet=pts_time,dts_time,duration_time,flags -of csv=p=0 '{path}'")
        out = []
        for line in rows.stdout.decode().split():
            f = line.split(",")
            t = f[0] if f[0] != "N/A" else f[1]
            if t == "N/A":
                continue
            d = float(f[2]) if len(f) > 2 and f[2] not in ("N/A", "") else 0.0
            out.append((float(t) - start, d, "K" in (f[3] if len(f) > 3 else "")))
        packets[kind] = out
    return info.get("streams", []), duration, packets


def targets(duration, packets, seed):
    out = [0.0, 0.001]
    video = sorted(packets["v"])
    keys = [t for t, _, k in video if k and t > 0.01]
    for key in keys[:3]:
        out += [key - 0.001, key + 0.001]
    if len(keys) >= 2:
        out.append((keys[0] + keys[1]) / 2)
    elif video:
        out.append(video[len(video) // 2][0] + 0.013)
    audio = sorted(packets["a"])
    if len(audio) > 4:
        t, d, _ = audio[len(audio) // 2]
        out.append(t + (d / 2 if d else 0.005))
    if duration > 0:
        out += [max(0.0, duration - 0.5), duration + 1]
    rand = random.Random(seed)
    out += [round(rand.uniform(0, max(duration, 0.1)), 6) for _ in range(3)]
    return sorted(set(round(t, 6) for t in out if t >= 0))


def rows(path):
    """framemd5 rows per stream: (start us, duration us, checksum), plus per stream its media."""
    out = collections.defaultdict(list)
    media = {}
    tb = {}
    try:
        text = open(path).read()
    except OSError:
        return out, media
    for line in text.splitlines():
        if line.startswith("#tb "):
            n, v = line[4:].split(":")
            num, den = v.strip().split("/")
            tb[int(n)] = (int(num), int(den))
        elif line.startswith("#media_type "):
            n, v = line[12:].split(":")
            media[int(n)] = v.strip()
        elif not line.startswith("#"):
            f = [x.strip() for x in line.split(",")]
            if len(f) >= 6:
                n = int(f[0])
                num, den = tb.get(n, (1, 1000000))
                out[n].append((int(f[2]) * num * 1000000 // den,
                               int(f[3]) * num * 1000000 // den, f[5], int(f[2]), int(f[3])))
    return out, media


def wav(path):
    try:
        data = open(path, "rb").read()
    except OSError:
        return None
    fmt, at = data.find(b"fmt "), data.find(b"data")
    if fmt < 0 or at < 0:
        return None
    tag = int.from_bytes(data[fmt + 8:fmt + 10], "little")
    channels = int.from_bytes(data[fmt + 10:fmt + 12], "little")
    rate = int.from_bytes(data[fmt + 12:fmt + 16], "little")
    frame = int.from_bytes(data[fmt + 20:fmt + 22], "little")
    bits = int.from_bytes(data[fmt + 22:fmt + 24], "little")
    if tag == 0xFFFE:
        tag = int.from_bytes(data[fmt + 32:fmt + 34], "little")  # the extensible's subformat
    size = int.from_bytes(data[at + 4:at + 8], "little")
    return rate, frame, data[at + 8:at + 8 + size], tag, bits, max(channels, 1)


def decode(path, streams, seek, tag, audio_out, subs_out):
    base = f"{path}.{tag}"
    args = f"--quiet --framemd5 '{base}.md5' --report '{base}.json'"
    if streams != "all":
        args += f" --streams {streams}"
    if audio_out:
        args += f" --audio-out '{base}.wav'"
    if subs_out:
        args += f" --subs-out '{base}.jsonl'"
    if seek is not None:
        args += f" --seek {seek:.6f}"
    result = run(f"'{TOOL}' {args} '{path}'")
    try:
        report = json.load(open(f"{base}.json"))
    except (OSError, ValueError):
        report = {"streams": []}
    framemd5, media = rows(f"{base}.md5")
    audio = wav(f"{base}.wav") if audio_out else None
    events = []
    if subs_out and os.path.exists(f"{base}.jsonl"):
        with open(f"{base}.jsonl") as f:
            events = [json.loads(line) for line in f if line.strip()]
    for ext in ("md5", "wav", "json", "jsonl"):
        if os.path.exists(f"{base}.{ext}"):
            os.remove(f"{base}.{ext}")
    return result.returncode, report, framemd5, media, audio, events


def compare(full, sought, target):
    """The differences of a seek to `target` (seconds) from the full decode, per stream."""
    status, report, framemd5, media, audio, events = sought
    fstatus, freport, fmd5, fmedia, faudio, fevents = full
    t = round(target * 1e6)
    problems = []
    if status != 0:
        problems.append(f"status {status}")
    verdicts = {s["index"]: s["seek"] for s in report["streams"]}
    packets = {s["index"]: s["statistics"].get("Packets") for s in report["streams"]}
    first_audio = True
    first_subtitle = True
    for n, kind in sorted(fmedia.items()):
        ours = framemd5.get(n, [])
        whole = fmd5.get(n, [])
        if kind == "video":
            expected = [r for r in whole if r[0] + r[1] > t]
            got = [r[:3] for r in ours]
            want = [r[:3] for r in expected]
            if got != want:
                problems.append(f"{n}:video {describe(got, want)}")
            bad = verdicts.get(n) != "ok" and expected
            if bad:
                problems.append(f"{n}:video verdict {verdicts.get(n)}")
        elif kind == "audio":
            # Blocks may be cut elsewhere after a seek (PCM's packets): the samples are compared,
            # in the WAV of the selection's first audio stream; the first block must cover the
            # target.
            expected = [r for r in whole if r[0] + r[1] > t]
            if expected and (not ours or ours[0][0] > max(t, expected[0][0]) + 100):
                problems.append(f"{n}:audio starts at {ours[0][0] if ours else None}, full "
                                f"decode covers the target from {expected[0][0]}")
            if first_audio and faudio and audio is not None:
                problem = compare_wav(faudio, audio, target)
                if problem:
                    problems.append(f"{n}:audio {problem}")
            first_audio = False
            if verdicts.get(n) != "ok" and expected:
                problems.append(f"{n}:audio verdict {verdicts.get(n)}")
        elif kind == "subtitle":
            # Times from the framemd5 rows; texts from the events of the first subtitle stream,
            # whose ASS lines begin with the decoder's ReadOrder: it counts the events decoded
            # since the seek, so it is compared apart.
            expected = [r for r in whole if r[0] + r[1] > t or r[0] >= t]
            got = [r[:2] for r in ours]
            want = [r[:2] for r in expected]
            if got != want:
                problems.append(f"{n}:subtitle {describe(got, want)}")
            elif first_subtitle and events is not None:
                kept = [e for e in fevents if e["start"] + e["duration"] > t or e["start"] >= t]
                if [texts(e, True) for e in events] != [texts(e, True) for e in kept]:
                    problems.append(f"{n}:subtitle texts differ")
                elif [texts(e, False) for e in events] != [texts(e, False) for e in kept]:
                    problems.append(f"{n}:subtitle ReadOrder counts from the seek")
            first_subtitle = False
    return problems, packets


def samples(wave):
    """The WAV's samples as numbers (integer PCM or float), or None for another format."""
    tag, bits, data = wave[3], wave[4], wave[2]
    code = {(1, 8): "B", (1, 16): "h", (1, 32): "i", (3, 32): "f", (3, 64): "d"}.get((tag, bits))
    if code is None:
        return None
    values = array.array(code)
    values.frombytes(data[:len(data) // values.itemsize * values.itemsize])
    return values


def compare_wav(full, sought, target):
    rate, frame = full[0], full[1]
    cut = round(target * rate) * frame
    want, got = full[2][cut:], sought[2]
    if got == want:
        return None
    lead = find_offset(got, want, frame)
    size = f"{len(got) // frame} samples, full {len(want) // frame}"
    if lead:
        return f"WAV shifted by {lead} samples ({size})"
    a, b = samples(sought), samples(full)
    if a is None or b is None:
        return f"WAV differs ({size})"
    b = b[len(full[2][:cut]) // b.itemsize:]
    common = min(len(a), len(b))
    diffs = [i for i in range(common) if a[i] != b[i]]
    if not diffs:
        return f"WAV equal where both have samples ({size})"
    worst = max(abs(a[i] - b[i]) for i in diffs)
    scale = {"B": 128, "h": 32768, "i": 2 ** 31}.get(a.typecode, 1)
    channels = full[5]
    return (f"WAV differs from sample {diffs[0] // channels} in {len(diffs)} of {common} values, "
            f"by at most {worst / scale:.2g} of full scale ({size})")


def texts(event, strip):
    out = []
    for rect in event.get("rects", []):
        text = rect.get("text", rect.get("bitmap_md5", ""))
        if strip and rect.get("type") == "ass":
            text = text.split(",", 1)[-1]
        out.append((event["start"], event["duration"], text))
    return out


def find_offset(got, want, frame):
    """The smallest shift (in samples, within 4096) that makes the two sample runs agree over
    256 samples: got[i] == want[i + shift]."""
    span = 256 * frame
    for shift in sorted(range(-4096, 4097), key=abs):
        if shift == 0:
            continue
        a = got[max(0, -shift) * frame:][:span]
        b = want[max(0, shift) * frame:][:span]
        if len(a) == span and a == b:
            return shift
    return None


def describe(got, want):
    if not got:
        return f"nothing delivered, full decode has {len(want)} rows from {want[0][0]}"
    if not want:
        return f"{len(got)} rows delivered from {got[0][0]}, full decode has none"
    hashes = [r[2] for r in want]
    if got[0][2] in hashes:
        i = hashes.index(got[0][2])
        if i > 0:
            return f"starts {i} rows late (at {got[0][0]}, full {want[0][0]}..)"
    ghashes = [r[2] for r in got]
    if want[0][2] in ghashes:
        i = ghashes.index(want[0][2])
        if i > 0:
            return f"{i} extra rows first (from {got[0][0]}, full from {want[0][0]})"
    if len(got) == len(want):
        times = sum(1 for a, b in zip(got, want) if a[:2] != b[:2])
        sums = sum(1 for a, b in zip(got, want) if a[2] != b[2])
        first = next(i for i, (a, b) in enumerate(zip(got, want)) if a != b)
        return (f"{times} times and {sums} checksums differ of {len(got)}, first at row {first} "
                f"({got[first][:2]} vs {want[first][:2]})")
    return f"{len(got)} rows from {got[0][:2]}, full {len(want)} from {want[0][:2]}"


def problem_class(problem):
    """A problem without its figures, to count alike ones together; sample differences by their
    size: one step of 16 bits (a decoder's rounding carried from sample to sample), up to 1e-4
    (noise substitution, the state of a transform), or more."""
    text = problem.split(":", 1)[-1]
    worst = re.search(r"by at most ([0-9.e-]+) of full scale", text)
    if worst:
        size = float(worst.group(1))
        return ("audio off by 1/32768" if size <= 3.1e-5 else
                "audio off by up to 1e-4" if size <= 1e-4 else "audio DIFFERS")
    shift = re.search(r"shifted by (-?\d+) samples", text)
    if shift:
        return "audio shifted by " + ("1 sample" if abs(int(shift.group(1))) == 1 else
                                      "2 to 64 samples" if abs(int(shift.group(1))) <= 64 else
                                      "more than 64 samples")
    text = re.sub(r"\(.*", "", text).strip()
    return re.sub(r"-?\d+(\.\d+)?(e-?\d+)?", "N", text)


def kind(name, streams):
    ext = name.rsplit(".", 1)[-1]
    codecs = "+".join(s.get("codec_name", "?") for s in streams)
    return f"{ext} {codecs}"


def survey_one(name, args):
    path, error = survey.make(name, args)
    if path is None:
        return name, None, [f"cannot be made: {error.strip()[:200]}"], []
    streams, duration, packets = probe(path)
    if not streams:
        return name, streams, ["no streams"], []
    selections = ["all"]
    counts = collections.Counter()
    for s in streams:
        letter = {"video": "v", "audio": "a", "subtitle": "s"}.get(s["codec_type"])
        if letter and len(streams) > 1:
            selections.append(f"{letter}:{counts[letter]}")
        counts[letter] += 1
    has_audio = counts["a"] > 0
    lines = []
    waste = []
    key_times = [t for t, _, k in packets["v"] if k]
    for sel in selections:
        tag = sel.replace(":", "")
        audio_out = has_audio and (sel == "all" or sel.startswith("a"))
        subs_out = counts["s"] > 0 and (sel == "all" or sel.startswith("s"))
        full = decode(path, sel, None, "full-" + tag, audio_out, subs_out)
        if full[0] != 0 and not full[2]:
            lines.append(f"[{sel}] full decode status {full[0]}")
            continue
        for target in targets(duration, packets, name):
            sought = decode(path, sel, target, "seek-" + tag, audio_out, subs_out)
            problems, read = compare(full, sought, target)
            lines.append((sel, target, problems))
            if sel in ("all", "v:0") and packets["v"]:
                before = [k for k in key_times if k <= target + 1e-6]
                start = before[-1] if before else 0.0
                ideal = sum(1 for t, _, _ in packets["v"] if t >= start - 1e-6)
                n = next((s["index"] for s in full[1]["streams"] if s["media"] == "video"), None)
                if n is not None and read.get(n) is not None and ideal and read[n] > 2 * ideal + 4:
                    waste.append(f"[{sel}] seek {target}: video read {read[n]} packets, "
                                 f"{ideal} from the key before")
    return name, streams, lines, waste


def main():
    words = [w for w in sys.argv[1:] if not w.startswith("--")]
    show_waste = "--waste" in sys.argv
    os.makedirs(OUT, exist_ok=True)
    cases = [c for c in survey.CASES if not words or any(w in c[0] for w in words)]
    table = collections.defaultdict(collections.Counter)
    classes = collections.defaultdict(collections.Counter)
    with concurrent.futures.ThreadPoolExecutor(int(os.environ.get("JOBS", "6"))) as pool:
        for name, streams, lines, waste in pool.map(lambda c: survey_one(c[0], c[1]), cases):
            k = kind(name, streams or [])
            bad = []
            for line in lines:
                if isinstance(line, str):
                    bad.append(line)
                    table[k]["broken"] += 1
                    continue
                sel, target, problems = line
                table[k]["exact" if not problems else "off"] += 1
                for problem in problems:
                    classes[k][problem_class(problem)] += 1
                if problems:
                    bad.append(f"[{sel}] seek {target}: " + "; ".join(problems))
            print(f"{name} ({k}): " + ("all exact" if not bad else f"{len(bad)} differ"))
            for line in bad:
                print("    " + line)
            if show_waste:
                for line in waste:
                    print("    waste " + line)
            sys.stdout.flush()
    print("\n| kind | exact | off | broken | off by what (count) |\n|---|---|---|---|---|")
    for k in sorted(table):
        c = table[k]
        what = ", ".join(f"{x} ({n})" for x, n in classes[k].most_common(4))
        print(f"| {k} | {c['exact']} | {c['off']} | {c['broken']} | {what} |")


if __name__ == "__main__":
    main()
