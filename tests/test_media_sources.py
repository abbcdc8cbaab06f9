"""Frame sources: numbering per source, what makes a source (images named
alone, folders, globs with videos, camera indices), non-regular files,
damaged and cut videos, video files over HTTP with and without byte ranges,
standard input, passwords in URLs and decoder log lines."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import cv2
import pytest

from _httpd import Resource, TestServer
from _media import RangeServer, block_level, cut_file, damage_frame, encode, frame_image, write_video
from zorvane_road_objects.media.sources import SourceError, classify, open_source, redact

N = 30


def levels(frames):
    return [round(block_level(f.image) / 7) for f in frames]


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("media")
    mp4 = write_video(root / "clip.mp4", N)
    avi = write_video(root / "clip.avi", N, fourcc="MJPG")
    return {
        "mp4": mp4, "avi": avi,
        "damaged": damage_frame(mp4, root / "damaged.mp4", 8),
        "cut": cut_file(avi, root / "cut.avi"),
    }


def image(path: Path, i: int) -> str:
    path.parent.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(path), frame_image(i))
    return str(path)


@pytest.mark.parametrize("every, max_frames", [(1, None), (2, None), (1, 2), (3, 1)])
def test_frames_are_numbered_and_limited_per_source(tmp_path, media, every, max_frames):
    a, b = image(tmp_path / "a.jpg", 1), image(tmp_path / "b.png", 2)
    folder = tmp_path / "dir"
    for i in range(5):
        image(folder / f"{i}.png", i)
    src = open_source([a, b, folder, media["mp4"]], every=every, max_frames=max_frames)
    frames = list(src)
    per_source = {0: [0], 1: [0], 2: list(range(0, 5, every)), 3: list(range(0, N, every))}
    expected = [(no, i) for no, idx in per_source.items() for i in idx[:max_frames]]
    assert [(f.source, f.index) for f in frames] == expected
    assert src.expected_frames() == len(expected)
    assert [src.describe(no)[0] for no in range(4)] == ["images"] * 3 + ["video"]


def test_a_glob_reads_its_videos_as_videos(tmp_path, media):
    for name in ("a.mp4", "c.avi"):
        (tmp_path / name).write_bytes(media["avi" if name.endswith("avi") else "mp4"].read_bytes())
    image(tmp_path / "b.jpg", 3)
    src = open_source(str(tmp_path / "*"), max_frames=3)
    frames = list(src)
    assert [(f.source, f.index, Path(f.name).name) for f in frames] == [
        (0, 0, "a.mp4"), (0, 1, "a.mp4"), (0, 2, "a.mp4"), (1, 0, "b.jpg"),
        (2, 0, "c.avi"), (2, 1, "c.avi"), (2, 2, "c.avi")]
    assert [src.describe(no)[0] for no in range(3)] == ["video", "images", "video"]
    assert all(f.error is None for f in frames)


def test_camera_indices_are_ascii_digits_and_files_win(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert classify("3") == "camera"
    assert classify("²") == "images"
    with pytest.raises(SourceError, match="no such file"):
        open_source("²")
    for name in ("²", "7"):
        (tmp_path / name).write_bytes(encode(frame_image(2), ".png"))
        assert classify(name) == "images"
        frames = list(open_source(name))
        assert [(f.error, levels(frames)) for f in frames] == [(None, [2])]


def _finishes(fn, timeout=20):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test's thread
            out["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "it hung"
    if "error" in out:
        raise out["error"]
    return out["value"]


def test_fifos_and_bad_links_are_reported_never_opened(tmp_path):
    folder = tmp_path / "dir"
    image(folder / "a.jpg", 1)
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs here")
    os.mkfifo(folder / "b_fifo.jpg")
    (folder / "c_dangling.png").symlink_to(folder / "gone.png")
    (folder / "d_loop.png").symlink_to(folder / "d_loop.png")
    image(folder / "e.jpg", 2)
    src = _finishes(lambda: open_source(folder))
    frames = _finishes(lambda: list(src))
    assert [Path(f.name).name for f in frames] == ["a.jpg", "e.jpg"] and levels(frames) == [1, 2]
    assert [(Path(p).name, m) for p, m in src.errors] == [
        ("b_fifo.jpg", "not a regular file (a FIFO); only regular files are read"),
        ("c_dangling.png", "cannot read file: broken symbolic link"),
        ("d_loop.png", "cannot read file: the symbolic link loops")]
    # Named directly, a FIFO is refused the same way, with or without a video extension.
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs here")
    os.mkfifo(tmp_path / "pipe.mp4")
    for name in ("b_fifo.jpg", "../pipe.mp4"):
        with pytest.raises(SourceError, match="a FIFO"):
            _finishes(lambda: open_source(folder / name))


def test_a_damaged_frame_is_skipped_and_reported_in_place(media):
    frames = list(open_source(media["damaged"]))
    assert [f.index for f in frames] == list(range(N))
    bad = [f for f in frames if f.error]
    assert [(f.index, f.image) for f in bad] == [(8, None)] and "does not decode" in bad[0].error
    assert levels(frames[:8]) == list(range(8))
    assert levels(frames[9:])[-5:] == list(range(N - 5, N))  # the rest is read to the end


@pytest.mark.parametrize("every", [1, 4])
def test_a_video_cut_short_ends_with_an_error(media, every):
    frames = list(open_source(media["cut"], every=every))
    *good, last = frames
    assert 0 < len(good) < N // every and all(f.error is None for f in good)
    assert last.image is None and "ended after" in last.error and f"of the {N} frames" in last.error
    assert last.index > good[-1].index


def test_whole_videos_end_without_an_error(media):
    for kind in ("mp4", "avi"):
        frames = list(open_source(media[kind]))
        assert len(frames) == N and all(f.error is None for f in frames)


@pytest.mark.parametrize("ranges", [True, False])
def test_video_file_over_http(media, tmp_path, monkeypatch, ranges):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    notes = []
    server = RangeServer(media["mp4"].parent) if ranges else TestServer(
        {"clip.mp4": Resource(body=media["mp4"].read_bytes())})
    with server as srv:
        src = open_source(srv.url.replace("http://", "http://me:secret@") + "clip.mp4", notify=notes.append)
        downloaded = list(tmp_path.glob("zv-media-*.mp4"))
        frames = list(src)
    assert levels(frames) == list(range(N))
    assert [f.timestamp for f in frames] == pytest.approx([i / 10 for i in range(N)])  # from the file
    assert {f.name for f in frames} == {srv.url.replace("http://", "http://me:***@") + "clip.mp4"}
    assert src.describe(0)[:2] == ("video", 10.0)
    assert len(downloaded) == (0 if ranges else 1) and len(notes) == (0 if ranges else 1)
    assert not list(tmp_path.glob("zv-media-*"))  # the download is gone


@pytest.mark.parametrize("resource, message", [
    (Resource(body=b"x" * 5000), "over the 1.0 KiB limit"),
    (Resource(body=b"x" * 5000, get_content_length=False), "over the 1.0 KiB limit"),
    (Resource(body=b"x" * 900, cut_after=300), "download broke off"),
    (Resource(body=b"x" * 900, short_by=300), "download broke off"),
])
def test_downloads_that_fail(resource, message, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with TestServer({"v.mkv": resource}) as srv, pytest.raises(SourceError, match=message):
        open_source(srv.url + "v.mkv", download_limit=1024)
    assert not list(tmp_path.iterdir())


def _stdin_run(data: bytes, code: str) -> subprocess.CompletedProcess:
    script = ("import sys\nfrom zorvane_road_objects.media.sources import open_source, SourceError\n"
              "try:\n    src = open_source('-')\nexcept SourceError as e:\n    print('ERROR', e); sys.exit(3)\n"
              + code)
    return subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, timeout=60)


def test_stdin_image_video_and_nothing(media):
    show = "for f in src: print(f.source, f.index, f.name, f.image.shape, f.timestamp and round(f.timestamp, 3))\n"
    proc = _stdin_run(encode(frame_image(1), ".png"), show)
    assert proc.stdout.decode().splitlines() == ["0 0 <stdin> (240, 320, 3) None"], proc.stderr
    proc = _stdin_run(media["mp4"].read_bytes(), show + "import glob, tempfile\n"
                      "print(glob.glob(tempfile.gettempdir() + '/zv-media-*') == [] or 'left')\n")
    lines = proc.stdout.decode().splitlines()
    assert len(lines) == N + 1 and lines[3] == "0 3 <stdin> (240, 320, 3) 0.3" and lines[-1] == "True", proc.stderr
    proc = _stdin_run(b"", "")
    assert proc.returncode == 3 and b"standard input is empty" in proc.stdout
    proc = _stdin_run(b"no image, no video" * 100, "")
    assert proc.returncode == 3 and b"neither an image nor a video" in proc.stdout


@pytest.mark.parametrize("text, shown", [
    ("rtsp://user:secret@cam/1", "rtsp://user:***@cam/1"),
    ("see http://a:b%40c@h:8/x and rtmp://u:p@h/", "see http://a:***@h:8/x and rtmp://u:***@h/"),
    ("rtsp://cam/1 and user:secret@host", "rtsp://cam/1 and user:secret@host"),
])
def test_redact(text, shown):
    assert redact(text) == shown


def test_passwords_stay_out_of_errors_and_names(media):
    with pytest.raises(SourceError) as err:
        open_source("rtsp://user:secret@127.0.0.1:9/x", open_timeout=2, reconnect=0)
    assert "secret" not in str(err.value) and "user:***@" in str(err.value)
    with TestServer({"live": Resource(body=media["avi"].read_bytes())}) as srv:
        frames = list(open_source(srv.url.replace("//", "//u:pw@") + "live", max_frames=2))
    assert [f.name for f in frames] == [srv.url.replace("//", "//u:***@") + "live"] * 2


@pytest.mark.parametrize("verbose", [False, True])
def test_decoder_log_lines_only_when_verbose(media, verbose):
    code = (f"from zorvane_road_objects.media.sources import open_source\n"
            f"print(len(list(open_source({str(media['damaged'])!r}, verbose={verbose}))))")
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENCV_")}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=env)
    assert proc.stdout.strip() == str(N)
    assert ("mpeg4 @" in proc.stderr) == verbose, proc.stderr
