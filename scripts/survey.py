#!/usr/bin/env python3
"""Survey: generates files of many kinds with the ffmpeg command, decodes each through the tool
and through ffmpeg, and prints one verdict per stream.

    scripts/survey.py [WORD...]   # only the cases whose file name contains a WORD

Environment: TOOL (default build/bin/yoruna-decode), OUT (default survey-out/, where the inputs
are kept between runs). Not run by CI; the verdicts are for reading:

- video: the pictures' checksums against `ffmpeg -f framemd5` in the plug-in's output format
  (the report's PixelFormat; again with point sampling, as the plug-in converts, when the default
  scaler differs), repeats collapsed (our timeline fills holes and tails), then the starts of the
  pictures after the first against ffmpeg's: a constant offset is shown (ffmpeg starts an MPEG-TS
  or PS input where the mapped streams start, and times AVI and elementary streams late by the
  reorder delay); the rows, the start, the end and the gaps between our rows. Pictures with a
  display rotation are compared as coded (`-noautorotate`).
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
VI = "-f lavfi -i testsrc2=size=320x240:rate=50:duration=2,tinterlace=interleave_top"
VI24 = "-f lavfi -i testsrc2=size=320x240:rate=24000/1001:duration=2"
V256 = "-f lavfi -i testsrc2=size=256x144:rate=25:duration=1"
V17 = "-f lavfi -i testsrc2=size=17x9:rate=25:duration=2"
X265 = " -x265-params log-level=0"
S2 = "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2:s=48000"


def channels(n, rate=48000):
    expr = "|".join(f"0.2*sin({300 + 100 * i}*2*PI*t)" for i in range(n))
    return f"-f lavfi -i aevalsrc='{expr}':d=2:s={rate}"


TEXTS = {
    "chapters.txt": """;FFMETADATA1
[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=one
[CHAPTER]
TIMEBASE=1/1000
START=1500
END=3000
title=two
""",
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
    ("ts-part-320.ts", VA.replace("duration=2", "duration=1").replace("176x144", "320x240")
     + " -c:v libx264 -g 25 -c:a aac -output_ts_offset 1.08"),
    ("film24.m2v", VI24 + " -c:v mpeg2video -flags +ildct+ilme -bf 0 -g 12 -f mpeg2video"),
    ("ts-r25.ts", V.replace("duration=2", "duration=1") + " -c:v libx264 -bf 0"),
    ("ts-r50.ts", V.replace("duration=2", "duration=1").replace("rate=25", "rate=50")
     + ",hflip -c:v libx264 -bf 0 -output_ts_offset 1"),
    ("ts-r5.ts", V.replace("duration=2", "duration=1").replace("rate=25", "rate=5")
     + ",vflip -c:v libx264 -bf 0 -output_ts_offset 2"),
    ("ts-long.ts", VA.replace("duration=2", "duration=3") + " -c:v libx264 -bf 3 -g 30 -c:a aac"),
    ("ts-long-open.ts", VA.replace("duration=2", "duration=3") + " -c:v libx264 -bf 3 "
     "-x264-params open-gop=1:keyint=30 -c:a aac"),
    ("ts-long-hevc.ts", VA.replace("duration=2", "duration=3") + " -c:v libx265 "
     "-x265-params log-level=0:keyint=30:open-gop=1 -c:a aac"),
    ("ts-part-100.ts", VA.replace("duration=2", "duration=1")
     + " -vf hflip -c:v libx264 -g 25 -c:a aac -output_ts_offset 100"),
    # video: interlacing and pulldown
    ("h264-mbaff.ts", VI + " -c:v libx264 -flags +ildct+ilme -x264-params interlaced=1:tff=1"),
    ("h264-mbaff.mkv", VI + " -c:v libx264 -flags +ildct+ilme -x264-params interlaced=1:bff=1"),
    ("h264-fake-interlaced.mp4", VI + " -c:v libx264 -x264-params fake-interlaced=1:tff=1"),
    ("h264-pulldown.mkv", VI24 + " -c:v libx264 -x264-params pulldown=32:fake-interlaced=1"),
    ("h264-pulldown.ts", VI24 + " -c:v libx264 -x264-params pulldown=32:fake-interlaced=1"),
    ("h264-pulldown.h264", VI24 + " -c:v libx264 -x264-params pulldown=32:fake-interlaced=1"),
    ("mpeg2-interlaced.ts", VI + " -c:v mpeg2video -flags +ilme+ildct -top 1 -bf 2"),
    ("mpeg2-bff.mpg", VI + " -c:v mpeg2video -flags +ilme+ildct -top 0 -bf 2 -f mpeg"),
    ("mpeg2-telecine.mpg", VI24 + ",telecine -c:v mpeg2video -flags +ilme+ildct -f mpeg"),
    # video: H.264 and HEVC profiles, B-frames, edit lists
    ("h264-10bit.mkv", V + " -pix_fmt yuv420p10le -c:v libx264"),
    ("h264-422.mp4", V + " -pix_fmt yuv422p -c:v libx264"),
    ("h264-422-10.mkv", V + " -pix_fmt yuv422p10le -c:v libx264"),
    ("h264-444.mp4", V + " -pix_fmt yuv444p -c:v libx264"),
    ("h264-lossless.mkv", V + " -c:v libx264 -qp 0"),
    ("h264-rgb.mkv", V + " -c:v libx264rgb"),
    ("h264-gray.mkv", V + " -pix_fmt gray -c:v libx264"),
    ("hevc-422.mkv", V + " -pix_fmt yuv422p10le -c:v libx265" + X265),
    ("hevc-444.mp4", V + " -pix_fmt yuv444p -c:v libx265" + X265),
    ("hevc-12bit.mkv", V + " -pix_fmt yuv420p12le -c:v libx265" + X265),
    ("hevc-bf.ts", V + " -c:v libx265 -x265-params log-level=0:bframes=4:b-pyramid=1"),
    ("hevc-bf.mp4", VA.replace("duration=2", "duration=3") + " -c:v libx265" + X265 + " -c:a aac"),
    ("hevc-edit.mp4", "-ss 0.7 -i SRC:hevc-bf.mp4 -c copy"),
    ("h264-negcts.mp4", V + " -c:v libx264 -bf 3 -movflags negative_cts_offsets"),
    ("h264-frag.mp4", VA + " -c:v libx264 -g 12 -c:a aac -movflags frag_keyframe+empty_moov"),
    ("h264-frag-dash.mp4", VA + " -c:v libx264 -g 12 -c:a aac "
     "-movflags frag_keyframe+empty_moov+default_base_moof"),
    # The video's edit list: an empty edit of 0.5 s, then the media.
    ("edit-two.mov", "-itsoffset 0.5 -i SRC:whole3.mp4 -i SRC:whole3.mp4 -map 0:v -map 1:a "
     "-c copy"),
    ("h264-intra-refresh.mp4", V + " -c:v libx264 -x264-params keyint=infinite:intra-refresh=1"),
    ("h264-open-gop.ts", V + " -c:v libx264 -x264-params open-gop=1:keyint=12:bframes=3"),
    # video: AV1, VP8/VP9, theora
    ("av1-aom.mp4", V + " -c:v libaom-av1 -cpu-used 8 -g 12"),
    ("av1-aom.ivf", V + " -c:v libaom-av1 -cpu-used 8 -g 12"),
    ("av1-aom.obu", V + " -c:v libaom-av1 -cpu-used 8 -g 12"),
    ("av1-rav1e.mkv", V + " -c:v librav1e -speed 10"),
    ("av1-svt.webm", V + " -c:v libsvtav1 -preset 12"),
    ("av1-10bit.mkv", V + " -pix_fmt yuv420p10le -c:v libaom-av1 -cpu-used 8"),
    ("vp8.ivf", V + " -c:v libvpx"),
    ("vp8-altref.webm", V + " -c:v libvpx -auto-alt-ref 1 -lag-in-frames 16 -cpu-used 8"),
    ("vp9-altref.webm", V + " -c:v libvpx-vp9 -auto-alt-ref 1 -lag-in-frames 16 -cpu-used 8"),
    ("vp9-altref.ivf", V + " -c:v libvpx-vp9 -auto-alt-ref 1 -lag-in-frames 16 -cpu-used 8"),
    ("vp9-altref.mp4", V + " -c:v libvpx-vp9 -auto-alt-ref 1 -lag-in-frames 16 -cpu-used 8"),
    ("vp9-altref.mkv", V + " -c:v libvpx-vp9 -auto-alt-ref 1 -lag-in-frames 16 -cpu-used 8"),
    ("vp9.ivf", V + " -c:v libvpx-vp9 -deadline realtime"),
    ("vp9-444.webm", V + " -pix_fmt yuv444p -c:v libvpx-vp9 -deadline realtime"),
    ("vp9-10bit.webm", V + " -pix_fmt yuv420p10le -c:v libvpx-vp9 -deadline realtime"),
    ("vp9-odd.webm", V17 + " -c:v libvpx-vp9 -deadline realtime"),
    ("theora.ogg", V + " -c:v libtheora"),
    # video: elementary streams
    ("raw.h264", V + " -c:v libx264 -bf 3"),
    ("raw.hevc", V + " -c:v libx265" + X265),
    ("raw.m2v", V + " -c:v mpeg2video -bf 2"),
    ("raw-es.mpg", V + " -c:v mpeg1video -bf 2 -f mpeg1video"),
    ("raw.y4m", V),
    ("raw.m4v", V + " -c:v mpeg4 -bf 2 -f m4v"),
    ("raw.h263", V + " -c:v h263"),
    ("raw.ivf", V + " -c:v libvpx-vp9 -deadline realtime"),
    ("raw.mjpeg", V + " -c:v mjpeg"),
    # video: MPEG-4 part 2 and H.263 in their usual containers
    ("xvid-bf.avi", V + " -c:v mpeg4 -vtag XVID -bf 2"),
    ("divx-qpel.avi", V + " -c:v mpeg4 -vtag DIVX -bf 1 -flags +qpel -trellis 1"),
    ("h264-bf.avi", V + " -c:v libx264 -bf 3"),
    ("h264-pyramid.avi", V + " -c:v libx264 -bf 3 -x264-params b-pyramid=normal"),
    ("hevc-bf.avi", V + " -c:v libx265 -x265-params log-level=0:bframes=4 -tag:v HEVC"),
    ("h264-bf.nut", V + " -c:v libx264 -bf 3"),
    ("h264-bf.flv", V + " -c:v libx264 -bf 3"),
    ("mpeg4.3gp", V + " -c:v mpeg4 -bf 1"),
    ("h263.3g2", V + " -c:v h263 -f 3g2"),
    ("mpeg4-bf.mp4", V + " -c:v mpeg4 -bf 2"),
    # video: RGB, alpha, palette, gray and intra codecs
    ("png-rgb24.mov", V + " -c:v png -pix_fmt rgb24"),
    ("png-rgba.mkv", V + ",format=rgba -c:v png"),
    ("png-pal8.mov", V + ",format=pal8 -c:v png"),
    ("png-gray.mkv", V + ",format=gray -c:v png"),
    ("png-gray16.mov", V + ",format=gray16be -c:v png"),
    ("png-rgb48.mkv", V + ",format=rgb48be -c:v png"),
    ("png-ya8.mkv", V + ",format=ya8 -c:v png"),
    ("png-ya16.mov", V + ",format=ya16be -c:v png"),
    ("png-mono.mov", V + ",format=monob -c:v png"),
    ("tiff-mono.mov", V + ",format=monow -c:v tiff"),
    ("bmp-rgb565.avi", V + ",format=rgb565le -c:v bmp"),
    ("tiff-yuv420.mov", V + ",format=yuv420p -c:v tiff"),
    ("tiff-rgba64.mov", V + ",format=rgba64le -c:v tiff"),
    ("qtrle-gray.mov", V + ",format=monow -c:v qtrle"),
    ("qtrle-rgb555.mov", V + ",format=rgb555be -c:v qtrle"),
    ("qtrle-rgb24.mov", V + " -c:v qtrle"),
    ("qtrle-argb.mov", V + ",format=argb -c:v qtrle"),
    ("utvideo.avi", V + " -c:v utvideo"),
    ("utvideo-rgba.mkv", V + ",format=gbrap -c:v utvideo"),
    ("huffyuv.avi", V + ",format=yuv422p -c:v huffyuv"),
    ("ffvhuff.mkv", V + " -c:v ffvhuff"),
    ("ffvhuff-rgba.avi", V + ",format=bgra -c:v ffvhuff"),
    ("magicyuv.avi", V + " -c:v magicyuv"),
    ("magicyuv-rgb.mkv", V + ",format=gbrp -c:v magicyuv"),
    ("dnxhr.mov", V256 + " -c:v dnxhd -profile:v dnxhr_lb"),
    ("dnxhr-444.mov", V256 + ",format=yuv444p10le -c:v dnxhd -profile:v dnxhr_444"),
    ("dnxhd.mov", "-f lavfi -i testsrc2=size=1280x720:rate=50:duration=0.2 -c:v dnxhd -b:v 90M "
     "-pix_fmt yuv422p"),
    ("cfhd.mov", V + ",format=yuv422p10le -c:v cfhd"),
    ("prores-4444a.mov", V + ",format=yuva444p10le -c:v prores_ks -profile:v 4444"),
    ("prores-proxy.mov", V + " -c:v prores_ks -profile:v proxy"),
    ("v210.mov", V + " -c:v v210"),
    ("v410.mov", V + " -c:v v410"),
    ("r210.mov", V + " -c:v r210"),
    ("raw-bgr24.avi", V + " -c:v rawvideo -pix_fmt bgr24"),
    ("raw-yuyv.avi", V + " -c:v rawvideo -pix_fmt yuyv422"),
    ("raw-uyvy.nut", V + " -c:v rawvideo -pix_fmt uyvy422"),
    ("raw-nv12.nut", V + " -c:v rawvideo -pix_fmt nv12"),
    ("raw-gray.avi", V + " -c:v rawvideo -pix_fmt gray"),
    ("raw-pal8.avi", V + ",format=pal8 -c:v rawvideo"),
    ("tiff.mov", V + " -c:v tiff"),
    ("bmp.avi", V + " -c:v bmp"),
    ("targa.mov", V + " -c:v targa"),
    ("jpeg2000.mkv", V + " -c:v jpeg2000"),
    ("gif.gif", V + " -c:v gif"),
    ("webp.webp", V + " -c:v libwebp_anim -loop 0"),
    ("ffv1-rgb.mkv", V + ",format=bgr0 -c:v ffv1"),
    ("ffv1-10.mkv", V + ",format=yuv420p10le -c:v ffv1"),
    ("mjpeg-422.avi", V + ",format=yuvj422p -c:v mjpeg"),
    # video: geometry and timing
    ("odd-17x9.mkv", V17 + " -c:v ffv1"),
    ("odd-17x9-mpeg4.avi", V17 + " -c:v mpeg4"),
    ("one-1x1.mkv", V + ",scale=1:1 -c:v ffv1"),
    ("one-1x1-png.mov", V + ",scale=1:1 -c:v png"),
    ("still.webp", V.replace("duration=2", "duration=0.04") + " -c:v libwebp"),
    ("still.png", V.replace("duration=2", "duration=0.04") + " -c:v png"),
    ("still.jpg", V.replace("duration=2", "duration=0.04") + " -c:v mjpeg"),
    ("wide-4095x17.mkv", V.replace("176x144", "4095x17").replace("duration=2", "duration=0.4")
     + " -c:v ffv1"),
    ("h264-crop.mp4", V.replace("176x144", "178x98") + " -c:v libx264"),
    ("sar.mp4", V + ",setsar=16/11 -c:v libx264"),
    ("rotate.mp4", "-i SRC:sar.mp4 -c copy -metadata:s:v:0 rotate=90"),
    ("mpeg4-ip.mkv", V + " -c:v mpeg4"),
    ("dup-times.mkv", "-i SRC:mpeg4-ip.mkv -c copy "
     "-bsf:v 'setts=ts=if(eq(N\\,10)\\,PREV_OUTPTS\\,PTS)'"),
    ("m2-nopts.ts", V + " -c:v mpeg2video -bsf:v 'setts=pts=if(eq(N\\,10)\\,NOPTS\\,PTS)'"),
    ("m2-tb50.avi", V + " -c:v mpeg2video -bf 2 -enc_time_base 1:50 -fps_mode passthrough"),
    ("fps29.97.mkv", V.replace("rate=25", "rate=30000/1001") + " -c:v libx264 -bf 3"),
    ("fps59.94.mkv", V.replace("rate=25", "rate=60000/1001") + " -c:v libx264 -bf 3"),
    ("fps29.97.flv", V.replace("rate=25", "rate=30000/1001") + " -c:v libx264 -bf 3"),
    ("fps23.976.webm", V.replace("rate=25", "rate=24000/1001") + " -c:v libvpx-vp9 "
     "-deadline realtime"),
    ("vfr.mkv", V + ",setpts='(N+0.4*sin(N))/25/TB' -c:v libx264 -fps_mode vfr"),
    ("vfr.mp4", V + ",setpts='(N+0.4*sin(N))/25/TB' -c:v libx264 -fps_mode vfr"),
    ("vfr-drop.mkv", V + ",select='not(between(n\\,10\\,20))' -c:v libx264 -fps_mode vfr"),
    ("fps1.mp4", V.replace("rate=25", "rate=1").replace("duration=2", "duration=4")
     + " -c:v libx264"),
    ("fps120.mkv", V.replace("rate=25", "rate=120").replace("duration=2", "duration=1")
     + " -c:v libx264"),
    ("tb1000.mp4", V + " -c:v libx264 -video_track_timescale 1000"),
    ("tb90k-29.97.mp4", V.replace("rate=25", "rate=30000/1001") + " -c:v libx264 "
     "-video_track_timescale 90000"),
    ("pipe.mkv", "PIPE " + VA + " -c:v libx264 -c:a aac -f matroska"),
    ("pipe.ts", "PIPE " + VA + " -c:v libx264 -c:a aac -f mpegts"),
    # video: more of what cameras, broadcasts and editors write
    ("hevc-fields.mkv", VI + " -c:v libx265 -x265-params log-level=0:interlace=tff"),
    ("hevc-fields.ts", VI + " -c:v libx265 -x265-params log-level=0:interlace=tff"),
    ("timecode.mov", VA + " -c:v libx264 -c:a aac -timecode 01:00:00:00"),
    ("mjpeg-440.mov", V + ",format=yuvj440p -c:v mjpeg"),
    ("prores-xq.mov", V + ",format=yuva444p10le -c:v prores_ks -profile:v 5"),
    ("prores-aw.mov", V + ",format=yuv422p10le -c:v prores_aw"),
    ("mpeg2-422.mxf", "-f lavfi -i testsrc2=size=720x576:rate=25:duration=0.4 -vf format=yuv422p "
     "-c:v mpeg2video -profile:v 0 -level:v 2 -b:v 20M"),
    ("mpeg2-aspect.m2ts", VI + ",setdar=16/9 -c:v mpeg2video -mpegts_m2ts_mode 1"),
    ("two-programs.ts", V + " -f lavfi -i testsrc=size=160x120:rate=30:duration=2 -map 0 -map 1 "
     "-c:v libx264 -program title=a:st=0 -program title=b:st=1"),
    ("h264-chapters.mp4", "-i SRC:whole3.mp4 -i TEXT:chapters.txt -map 0 -map_metadata 1 -c copy"),
    # video: the other encoders of libavcodec, in their usual containers
    ("xvid-lib.avi", V + " -c:v libxvid -bf 2"),
    ("xvid-lib.mkv", V + " -c:v libxvid -bf 2"),
    ("dv-ntsc.dv", "-f lavfi -i testsrc2=size=720x480:rate=30000/1001:duration=0.5 -pix_fmt yuv411p "
     "-c:v dvvideo"),
    ("dv50.mov", "-f lavfi -i testsrc2=size=720x576:rate=25:duration=0.4 -pix_fmt yuv422p "
     "-c:v dvvideo"),
    ("hap.mov", V + " -c:v hap"),
    ("speedhq.avi", V + " -c:v speedhq"),
    ("svq1.mov", V + " -c:v svq1"),
    ("cinepak.avi", V + " -c:v cinepak"),
    ("msvideo1.avi", V + " -c:v msvideo1"),
    ("rpza.mov", V + " -c:v rpza"),
    ("smc.mov", V + ",format=pal8 -c:v smc"),
    ("zmbv.avi", V + ",format=pal8 -c:v zmbv"),
    ("flashsv.flv", V + " -c:v flashsv"),
    ("flashsv2.flv", V + " -c:v flashsv2"),
    ("asv1.avi", V + " -c:v asv1"),
    ("asv2.avi", V + " -c:v asv2"),
    ("vc2.mkv", V + " -c:v vc2"),
    ("jpegls.avi", V + " -c:v jpegls"),
    ("ljpeg.avi", V + ",format=yuvj420p -c:v ljpeg"),
    ("y41p.avi", V + " -c:v y41p"),
    ("v308.mov", V + " -c:v v308"),
    ("v408.mov", V + " -c:v v408"),
    ("ayuv.avi", V + " -c:v ayuv"),
    ("r10k.mov", V + " -c:v r10k"),
    ("avrp.avi", V + " -c:v avrp"),
    ("cljr.avi", V + " -c:v cljr"),
    ("qoi-pipe.qoi", V + " -c:v qoi -f image2pipe"),
    ("sgi.mkv", V + " -c:v sgi"),
    ("dpx.mkv", V + " -c:v dpx"),
    ("exr.mkv", V + ",format=gbrpf32le -c:v exr"),
    ("pcx-pipe.pcx", V + " -c:v pcx -f image2pipe"),
    ("ppm-pipe.ppm", V + " -c:v ppm -f image2pipe"),
    ("pam-pipe.pam", V + ",format=rgba -c:v pam -f image2pipe"),
    ("sunrast-pipe.sunrast", V + " -c:v sunrast -f image2pipe"),
    ("xwd-pipe.xwd", V + " -c:v xwd -f image2pipe"),
    ("h261.avi", V + " -c:v h261"),
    ("rv20.rm", V + " -c:v rv20"),
    ("roq.roq", V.replace("176x144", "128x128").replace("rate=25", "rate=30") + " -c:v roqvideo"),
    ("snow.mkv", V + " -c:v snow"),
    ("amv.avi", V + ",format=yuvj420p -c:v amv"),
    ("jxl-pipe.jxl", V.replace("duration=2", "duration=0.4") + " -c:v libjxl -f image2pipe"),
    ("zlib.avi", V + ",format=bgr24 -c:v zlib"),
    ("mpeg4-mkv.mkv", V + " -c:v mpeg4 -bf 2"),
    ("wmv1.asf", V + " -c:v wmv1"),
    ("msmpeg4v2.avi", V + " -c:v msmpeg4v2"),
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
    if args.startswith("PIPE "):
        # Written to a pipe: no index, no durations, no cues.
        result = run(f"{FFMPEG} {args[5:]} - > '{path}'")
    else:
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


# The host's pixel formats in the order of its enumeration (the report's PixelFormat).
PIXEL_FORMATS = ["yuv420p", "rgb24", "bgr24", "yuv422p", "yuv444p", "nv12", "nv21", "argb",
                 "rgba", "abgr", "bgra", "yuv440p", "yuva420p", "yuva444p", "yuva422p"]


def frame_rows(text):
    """(time in us, duration in us, checksum) per row of a framemd5 in microseconds."""
    return [(r[0], r[1], r[2]) for r in rows(text)]


def runs(table):
    """The rows with repeats collapsed: (checksum, first start)."""
    out = []
    for start, _, checksum in table:
        if not out or out[-1][0] != checksum:
            out.append((checksum, start))
    return out


def video(path, n, stream):
    result = run(f"'{TOOL}' --quiet --streams v:{n} --framemd5 - '{path}'")
    ours = frame_rows(result.stdout.decode())
    if result.returncode != 0 or not ours:
        return f"tool status {result.returncode}, {len(ours)} rows"
    fmt = (stream.get("format") or {}).get("PixelFormat", 0)
    pixfmt = PIXEL_FORMATS[fmt] if 0 <= fmt < len(PIXEL_FORMATS) else "yuv420p"
    # The plug-in converts with point sampling; ffmpeg's own scaler runs bicubic unless told.
    # Pictures leave as coded; the report states their rotation.
    rotated = " -noautorotate" if stream.get("rotation") is not None else ""
    verdict = None
    # ffmpeg converts on its filter threads, whose slices change the pictures of conversions
    # between subsamplings (yuv410p to yuv420p); the plug-in converts those on one thread.
    for flags in ("", " -sws_flags neighbor", " -sws_flags neighbor -filter_threads 1"):
        reference = frame_rows(run(
            f"ffmpeg -nostdin -v error{rotated} -i '{path}' -map 0:v:{n} -pix_fmt {pixfmt}{flags} "
            f"-enc_time_base 1:1000000 -f framemd5 -").stdout.decode())
        a, b = runs(ours), runs(reference)
        if [x[0] for x in a] == [x[0] for x in b]:
            # Our timeline starts at the input's start and fills up to the first picture, so the
            # first picture's start is no measure. ffmpeg starts an MPEG-TS or PS input where the
            # mapped streams start, and times AVI and elementary streams late by the reorder
            # delay: a constant offset of all later pictures.
            later = [(x[1], y[1]) for x, y in zip(a[1:], b[1:])]
            offset = later[0][1] - later[0][0] if later else 0
            jitter = max((abs(y - x - offset) for x, y in later), default=0)
            label = "matches" + (" (point sampling)" if "neighbor" in flags else "") + (
                " (one filter thread)" if "filter_threads" in flags else "")
            verdict = (f"{label}, times within {jitter} us" + (
                f" after an offset of {offset} us" if offset else "")
                       if jitter <= 50 else f"DIFFERS in times (by up to {jitter} us)")
            # ffmpeg times elementary streams and AVI by the decode time of the packet that
            # completed a picture: where the steps alternate (soft pulldown) that is the time of
            # our picture `late` places on.
            for late in (1, 2, 3):
                shifted = [abs(y[1] - x[1]) for x, y in zip(a[1 + late:], b[1:])]
                if jitter > 50 and shifted and max(shifted) <= 50:
                    verdict = (f"{label}, times within {max(shifted)} us of our picture {late} "
                               f"on")
                    break
            break
    if verdict is None:
        ours_set = set(x[0] for x in a)
        first = next((i for i, (x, y) in enumerate(zip(a, b)) if x[0] != y[0]), min(len(a), len(b)))
        common = sum(1 for x in b if x[0] in ours_set)
        verdict = (f"DIFFERS ({len(a)} distinct pictures, ffmpeg {len(b)}, first difference at "
                   f"{first}, {common} of ffmpeg's in ours)")
    gaps = sum(1 for x, y in zip(ours, ours[1:]) if x[0] + x[1] != y[0])
    end = reference[-1][0] + reference[-1][1] if reference else None
    return (f"{verdict} ({pixfmt}, {len(ours)} rows, ffmpeg {len(reference)}, {ours[0][0]} to "
            f"{ours[-1][0] + ours[-1][1]} us, ffmpeg {reference[0][0] if reference else None} to "
            f"{end}, {gaps} gaps)")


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
        check = {"video": lambda: video(path, n, s), "audio": lambda: audio(path, n),
                 "subtitle": lambda: subtitles(path, n, text)}[media]
        print(f"  {media}:{n} {s['codec']} [{s['first_start']}, {s['last_end']}] {check()}")
    sys.stdout.flush()


def soft_pulldown(data):
    """An MPEG-2 stream of 24000/1001 progressive pictures flagged for soft pulldown (as film on
    DVD): frame rate code 4, progressive_sequence cleared, and per picture progressive_frame set
    with top_field_first / repeat_first_field 1/1, 0/0, 0/1, 1/0 in turn."""
    data = bytearray(data)

    def set_bit(at, bit, value):
        mask = 0x80 >> (bit % 8)
        data[at + bit // 8] = (data[at + bit // 8] | mask) if value else (data[at + bit // 8] & ~mask)

    pictures = 0
    at = data.find(b"\0\0\1")
    while 0 <= at < len(data) - 9:
        code, payload = data[at + 3], at + 4
        if code == 0xB3:
            data[payload + 3] = (data[payload + 3] & 0xF0) | 4
        elif code == 0xB5 and data[payload] >> 4 == 1:
            set_bit(payload, 12, 0)
        elif code == 0xB5 and data[payload] >> 4 == 8:
            top, repeat = [(1, 1), (0, 0), (0, 1), (1, 0)][pictures % 4]
            set_bit(payload, 24, top)
            set_bit(payload, 30, repeat)
            set_bit(payload, 32, 1)
            pictures += 1
        at = data.find(b"\0\0\1", at + 3)
    return bytes(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    words = sys.argv[1:]
    for case in CASES:
        if not words or any(w in case[0] for w in words):
            survey(*case)
    # Inputs made of others: files one after the other.
    joined = [("chained.ogg", ["vorbis-1.ogg", "vorbis-2.ogg"]),
              ("ts-again.ts", ["ts-part.ts", "ts-part.ts"]),
              ("ts-ahead.ts", ["ts-part.ts", "ts-part-100.ts"]),
              ("size-change.ts", ["ts-part.ts", "ts-part-320.ts"]),
              ("rate-change.ts", ["ts-r25.ts", "ts-r50.ts", "ts-r5.ts"])]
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
    # Film with soft pulldown: the elementary stream and the same packets in PS, TS and Matroska.
    if not words or any(w in "soft-pulldown" for w in words):
        film = make("film24.m2v", dict((c[0], c[1]) for c in CASES)["film24.m2v"])[0]
        if film:
            with open(film, "rb") as f:
                data = soft_pulldown(f.read())
            with open(os.path.join(OUT, "soft-pulldown.m2v"), "wb") as f:
                f.write(data)
            survey("soft-pulldown.m2v", "-version")
            for ext in ("mpg", "ts", "mkv"):
                survey(f"soft-pulldown.{ext}", f"-fflags +genpts -i "
                       f"'{os.path.join(OUT, 'soft-pulldown.m2v')}' -c copy")
    # Recordings that begin in the middle of a GOP, and the same packets in Matroska.
    for source in ("ts-long.ts", "ts-long-open.ts", "ts-long-hevc.ts"):
        cut = "cut-" + (source[len("ts-long"):].strip("-").replace(".ts", "") or "closed")
        if words and not any(w in cut for w in words):
            continue
        whole = make(source, dict((c[0], c[1]) for c in CASES)[source])[0]
        if whole:
            with open(whole, "rb") as f:
                data = f.read()
            with open(os.path.join(OUT, cut + ".ts"), "wb") as f:
                f.write(data[(len(data) // 3) // 188 * 188:])
            survey(cut + ".ts", "-version")
            survey(cut + ".mkv", f"-i '{os.path.join(OUT, cut + '.ts')}' -map 0 -c copy")


if __name__ == "__main__":
    main()
