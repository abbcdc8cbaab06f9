"""``zorvane-robj detect`` when things go wrong around it: SIGTERM and SIGHUP
in the middle of a run, a stream that drops for good, passwords in stream
URLs, file names that are not valid UTF-8, and video on standard input."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import cv2
import pytest
from _cli import (  # noqa: F401  (fixtures)
    cli_env,
    home,
    interrupt_detect,
    json_lines,
    noise_image,
    run_cli,
    served,
    write_image,
)
from _media import write_video


def frames_of(path) -> int:
    cap = cv2.VideoCapture(str(path))
    try:
        n = 0
        while cap.read()[0]:
            n += 1
        return n
    finally:
        cap.release()


@pytest.mark.parametrize("signame, status", [("SIGTERM", 143), ("SIGHUP", 129)])
def test_termination_signals_stop_cleanly_with_output_intact(served, home, tmp_path, signame, status):
    if not hasattr(signal, signame):
        pytest.skip(f"no {signame} here")
    long_clip = write_video(tmp_path / "long.mp4", 3000, fps=25.0)
    out = tmp_path / "out"
    rc, records, err = interrupt_detect([long_clip, "--save", out, "--workers", "2", "--count-line", "0,0,5,0"],
                                        cli_env(home, served.url), getattr(signal, signame))
    assert rc == status, err
    *frames, counts = records
    assert "line_counts" in counts  # the counts came out
    assert 20 <= len(frames) < 3000
    assert [r["frame"] for r in frames] == list(range(len(frames)))
    assert "(interrupted)" in err and "line1 (0,0)-(5,0)" in err
    assert frames_of(out / "long.mp4") == len(frames)  # the video has its index: it plays


def test_a_stream_that_drops_is_an_error_record_and_a_failure(tmp_path, monkeypatch, capsys):
    # No live stream server here (RTSP), so a real video source is made to
    # drop the way a stream does after its reconnect tries: StreamError
    # after a few frames. The rest is the real tool, in this process.
    from _cli import tiny_model_bytes

    from zorvane_road_objects import cli
    from zorvane_road_objects.cli import detect
    from zorvane_road_objects.media.sources import StreamError

    clip = write_video(tmp_path / "cam.mp4", 10, fps=10.0)
    model = tmp_path / "tiny.onnx"
    model.write_bytes(tiny_model_bytes())
    url = "rtsp://viewer:s3cret@127.0.0.1:9/cam"
    opened = detect.open_source

    def open_dropping(sources, **options):
        src = opened([str(clip)], **options)

        class Dropping(type(src)):
            def __iter__(self):
                for n, frame in enumerate(super().__iter__()):
                    if n == 4:
                        raise StreamError(f"{detect.redact(url)}: the stream stopped delivering frames; "
                                          "gave up after 3 reconnect tries")
                    frame.name = detect.redact(url)
                    yield frame

        src.__class__ = Dropping
        return src

    monkeypatch.setattr(detect, "open_source", open_dropping)
    rc = cli.main(["detect", url, "--json", "--model-file", str(model), "--workers", "1"])
    out, err = capsys.readouterr()
    assert rc == 1, err
    *frames, last = json_lines(out)
    assert [r["frame"] for r in frames] == [0, 1, 2, 3]
    assert set(last) == {"path", "error"} and "gave up" in last["error"]
    assert last["path"] == "rtsp://viewer:***@127.0.0.1:9/cam"
    assert "s3cret" not in out + err
    assert ": 4 frames, 8 objects (4 car, 4 bus), 1 failed, " in err.splitlines()[-1]


def test_passwords_stay_out_of_messages_and_records(served, home):
    url = "rtsp://admin:hunter2@127.0.0.1:9/live"
    proc = run_cli(["detect", url, "--json"], cli_env(home, served.url), timeout=60)
    assert proc.returncode == 1
    assert "hunter2" not in proc.stdout + proc.stderr
    (record,) = json_lines(proc.stdout)
    assert record["path"].startswith("rtsp://admin:***@127.0.0.1:9/live")


def test_file_names_that_are_not_utf8_are_printed_escaped(served, home, tmp_path):
    folder = tmp_path / "imgs"
    write_image(folder / "a.png", noise_image(40, 60, 1))
    odd = os.path.join(os.fsencode(folder), b"caf\xe9.png")
    with open(odd, "wb") as fh:
        fh.write(cv2.imencode(".png", noise_image(40, 60, 2))[1].tobytes())
    write_image(folder / "z.png", noise_image(40, 60, 3))
    env = cli_env(home, served.url, PYTHONIOENCODING="utf-8:strict", LC_ALL="C.UTF-8")
    proc = run_cli(["detect", folder], env)
    assert proc.returncode == 0, proc.stderr
    heads = [ln for ln in proc.stdout.splitlines() if not ln.startswith(" ")]
    assert [h.split(" (")[0].rsplit("/", 1)[-1] for h in heads] == ["a.png", "caf\\xe9.png", "z.png"]
    assert "3 images" in proc.stderr


def test_video_on_standard_input(served, home, tmp_path):
    from zorvane_road_objects.media import sources

    if getattr(sources, "STDIN", None) != "-":
        pytest.skip("reading standard input is not in this build")
    clip = write_video(tmp_path / "in.mp4", 10, fps=10.0)
    with open(clip, "rb") as fh:
        proc = subprocess.run([sys.executable, "-m", "zorvane_road_objects", "detect", "-", "--json"],
                              stdin=fh, env=cli_env(home, served.url), capture_output=True, text=True,
                              timeout=180)
    assert proc.returncode == 0, proc.stderr
    records = json_lines(proc.stdout)
    assert [r["frame"] for r in records] == list(range(10))
    assert ": 10 frames, " in proc.stderr.splitlines()[-1]
