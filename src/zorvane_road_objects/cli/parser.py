"""The command line's grammar: the commands, their options and the types
that check option values."""

from __future__ import annotations

import argparse
import os

from zorvane_road_objects import __version__, facts
from zorvane_road_objects.cli.report import PROG
from zorvane_road_objects.detection.diagnose import unknown_model
from zorvane_road_objects.detection.records import class_names
from zorvane_road_objects.media.images import IMAGE_EXTENSIONS

__all__ = ["FORMAT_NAMES", "build_parser", "class_list", "parse_args", "positive_int", "unit_interval"]

_EPILOG = f"""\
exit status: 0 success; 1 some work failed (an image, a source, or a model that
could not be provided or loaded); 2 usage or set-up error; 129, 130, 143
interrupted by SIGHUP, SIGINT (Ctrl-C), SIGTERM, after writing out what was done.

environment: {facts.ENV_MODEL_SERVER} (model server address, default
{facts.DEFAULT_MODEL_SERVER}), {facts.ENV_SKIP_UPDATE} (1: use a cached model without
asking the server), {facts.ENV_VERBOSE} (1: report each provisioning step)."""

_BATCH_DESCRIPTION = (
    "Detect road objects in many images and write Parquet with a row per input (path, "
    "width, height, detections, error). INPUT is an image file, a folder (searched "
    "recursively for image files), a glob pattern, @LIST (a text file with one input per "
    "line, relative to the list's folder) or a URI that pyarrow opens (s3://, gs://, ...). "
    "OUTPUT ending in .parquet is one file; any other name is a folder holding a Parquet "
    "dataset. Rows are written in parts as the run goes, so a run that was stopped can be "
    "continued with --resume. Without --address or --ray the run stays in this process "
    "(no Ray needed); --ray starts a local Ray instance for the run; --address auto or "
    "ray://HOST:PORT joins a running cluster (one actor per node)."
)


# ---------------------------------------------------------------------------
# option types


def unit_interval(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (0.0 <= value <= 1.0):
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, got {text}")
    return value


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range: {value}")
    return value


def _count_line(text: str):
    """``[NAME=]X1,Y1,X2,Y2`` -> (name or "", line); unnamed lines are named in order later."""
    from zorvane_road_objects.detection.linecount import parse_line

    try:
        return parse_line(text, "")
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _frame_rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (0.0 < value <= 1e6):
        raise argparse.ArgumentTypeError(f"must be a frame rate above 0, got {text}")
    return value


def class_list(text: str) -> tuple[str, ...]:
    """``car,bus,truck`` as class names of the class table; a space or an
    underscore inside a name are the same ("traffic light", "traffic_light")."""
    try:
        names = class_names(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    if not names:
        raise argparse.ArgumentTypeError("name at least one class, e.g. car,bus,truck")
    return names


def _model_name(text: str) -> str:
    if text not in facts.CATALOGUE:
        raise argparse.ArgumentTypeError(unknown_model(text))
    return text


# ---------------------------------------------------------------------------
# commands

_MAIN_EXAMPLES = f"""\
examples:
  {PROG} detect street.jpg                  objects in one image
  {PROG} detect photos/ --format csv -o objects.csv
  {PROG} detect clip.mp4 --track --save annotated/
  {PROG} models                             the models, cached and bundled
  {PROG} COMMAND --help                     the options of a command

"""

_DETECT_EXAMPLES = f"""\
examples:
  {PROG} detect street.jpg
  {PROG} detect photos/ "more/*.png" --classes car,bus,truck --conf 0.4
  {PROG} detect photos/ --format coco -o results.json
  {PROG} detect clip.mp4 --track --format mot -o clip.txt
  {PROG} detect rtsp://user:password@camera/stream --count-line 0,400,1280,400 -q
  some_program_that_writes_a_video | {PROG} detect - --save out/

"""

_SERVE_EXAMPLES = f"""\
examples:
  {PROG} serve                              the bundled models on {facts.DEFAULT_HOST}:{facts.DEFAULT_PORT}
  {PROG} serve --root models/ --port 0      a folder of model files, any free port
  {facts.ENV_MODEL_SERVER}=http://HOST:PORT/ {PROG} detect ...   use that server
"""

_MODELS_EXAMPLES = f"""\
examples:
  {PROG} models
  HOME=/elsewhere {PROG} models            another user's data directory
"""

FORMAT_NAMES = ("text", "jsonl", "csv", "coco", "mot")


def _common_detection_options(p) -> None:
    p.add_argument("--backend", default=facts.DEFAULT_BACKEND, type=str.lower, choices=facts.BACKENDS,
                   help="execution back end (default: %(default)s)")
    p.add_argument("--conf", default=0.5, type=unit_interval, metavar="X",
                   help="confidence threshold, 0-1 (default: %(default)s)")
    p.add_argument("--iou", default=0.5, type=unit_interval, metavar="X",
                   help="overlap threshold of the suppression, 0-1 (default: %(default)s)")


def _add_detect_parser(sub) -> None:
    p = sub.add_parser(
        "detect",
        help="detect road objects in images and folders",
        description=(
            "Detect road objects in images. Folders are searched recursively for "
            + ", ".join(sorted(IMAGE_EXTENSIONS))
            + " files, processed in sorted order. Files that cannot be read are "
            "reported on standard error and skipped. When the model server cannot "
            "provide the model, the bundled model files are served for the run."
        ),
        epilog=_DETECT_EXAMPLES + _EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("paths", nargs="+", metavar="SOURCE",
                   help="image file, folder, glob, video file, camera index, rtsp/http(s) URL, "
                        "or - for a video on standard input")
    p.add_argument("--model", type=_model_name, metavar="NAME",
                   help=f"catalogue model: {', '.join(facts.CATALOGUE)} (default: {facts.DEFAULT_MODEL})")
    p.add_argument("--model-file", metavar="PATH",
                   help="run this model file (ONNX, catalogue interface) instead; no download")
    _common_detection_options(p)
    p.add_argument("--save", metavar="DIR", help="write annotated copies of the images into DIR")
    p.add_argument("--format", choices=FORMAT_NAMES, default="text",
                   help="text: lines for people (default); jsonl: one JSON object per frame; csv: one row "
                        "per object; coco: a COCO results file; mot: MOT Challenge text (needs --track "
                        "and one SOURCE)")
    p.add_argument("--json", dest="format", action="store_const", const="jsonl",
                   help="the same as --format jsonl")
    p.add_argument("-o", "--output", metavar="FILE", help="write the results to FILE instead of standard output")
    p.add_argument("--classes", type=class_list, metavar="NAMES",
                   help="report only these classes, e.g. car,bus,truck (after tracking)")
    p.add_argument("--max-det", type=positive_int, metavar="N",
                   help="report at most N objects per frame, the surest")
    p.add_argument("--no-self-serve", dest="self_serve", action="store_false",
                   help="do not fall back to serving the bundled models; report why the model server failed")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bars, notices or summary line; results, line counts and errors only")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="also show the log lines of the video decoders (FFmpeg, OpenCV)")
    p.add_argument("--workers", type=positive_int, default=os.cpu_count() or 1, metavar="N",
                   help="detector threads, each with its own one-thread session (default: %(default)s, the cores)")
    p.add_argument("--every", type=positive_int, default=1, metavar="N",
                   help="detect on every Nth frame of each source (default: every frame)")
    p.add_argument("--max-frames", type=positive_int, metavar="N", help="stop each source after N frames")
    p.add_argument("--track", action="store_true",
                   help="give each object a track_id that follows it from frame to frame; a track shows "
                        "once confirmed on two frames and only with boxes at or above --conf, so tracking "
                        "can show fewer boxes than plain detection")
    p.add_argument("--count-line", type=_count_line, action="append", metavar="[NAME=]X1,Y1,X2,Y2",
                   help="count tracked objects crossing this line, per class and direction; repeat for "
                        "several lines, optionally named (implies --track)")
    p.add_argument("--fps", type=_frame_rate, default=30.0, metavar="RATE",
                   help="frame rate of image folders and lists, for tracking's time window "
                        "(default: %(default)g; videos and streams use their own timestamps)")
    p.add_argument("--fixed-camera", action="store_true",
                   help="with tracking: the camera does not move, so its motion is not measured on the "
                        "frames (by default a panning, shaking or driving camera is followed)")
    p.set_defaults(subparser=p)


def _add_serve_parser(sub) -> None:
    p = sub.add_parser(
        "serve",
        help="serve catalogue model files over HTTP",
        description=(
            "Run the package's model server over the bundled model files, or over a "
            f"folder of catalogue files. Provisioning uses it when {facts.ENV_MODEL_SERVER} "
            f"points at it (default address {facts.DEFAULT_MODEL_SERVER})."
        ),
        epilog=_SERVE_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--root", metavar="DIR", help="folder with the model files (default: the bundled models)")
    p.add_argument("--host", metavar="H", help=f"address to bind (default: {facts.DEFAULT_HOST})")
    p.add_argument("--port", type=_port, metavar="P",
                   help=f"port to bind (default: {facts.DEFAULT_PORT}; 0 picks a free one)")
    p.set_defaults(subparser=p)


def _add_batch_parser(sub) -> None:
    p = sub.add_parser("batch", help="detect objects in many images into Parquet, resumable, on Ray if asked",
                       description=_BATCH_DESCRIPTION)
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="image, folder, glob, @LIST or URI")
    p.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                   help="NAME.parquet (one file) or a folder for a Parquet dataset; local path or URI")
    p.add_argument("--model", default=facts.DEFAULT_MODEL, choices=facts.CATALOGUE,
                   help="catalogue model (default: %(default)s)")
    _common_detection_options(p)
    p.add_argument("--classes", type=class_list, metavar="LIST",
                   help="keep only these classes, e.g. car,bus,truck (default: all)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--address", metavar="ADDR",
                       help="Ray cluster to join: auto, or ray://HOST:PORT (default: run in this process)")
    where.add_argument("--ray", action="store_true", help="run on a local Ray instance started for the run")
    p.add_argument("--workers", type=positive_int, metavar="N",
                   help="detector threads per machine (default: its cores)")
    p.add_argument("--batch-size", type=positive_int, default=64, metavar="N",
                   help="images per Ray actor call (default: %(default)s)")
    p.add_argument("--part-rows", type=positive_int, default=4096, metavar="N",
                   help="rows per part file, written at least every minute (default: %(default)s)")
    again = p.add_mutually_exclusive_group()
    again.add_argument("--resume", action="store_true",
                       help="continue an existing output: skip the inputs it holds (same model, thresholds, classes)")
    again.add_argument("--overwrite", action="store_true", help="replace an existing output")
    p.add_argument("--retry-errors", action="store_true",
                   help="with --resume, detect again the inputs whose row is an error")
    p.add_argument("--no-progress", action="store_true",
                   help="do not show the progress bar (shown only when standard error is a terminal)")
    p.add_argument("-v", "--verbose", action="store_true", help="show Ray's own log lines and progress")
    p.set_defaults(subparser=p)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Road-object detection with the zorvane_road_objects catalogue models.",
        epilog=_MAIN_EXAMPLES + _EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    _add_detect_parser(sub)
    _add_serve_parser(sub)
    _add_batch_parser(sub)
    p = sub.add_parser(
        "models",
        help="list the catalogue models: bundled, cached and served",
        description="List the catalogue models: the bundled files with their input size and accuracy, "
                    "what the data directory holds, and whether the model server has them.",
        epilog=_MODELS_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(subparser=p)
    return parser


def parse_args(parser: argparse.ArgumentParser, argv=None) -> argparse.Namespace:
    """Parse the command line; an option that a command does not know is
    reported with that command's usage, not the tool's."""
    args, extra = parser.parse_known_args(argv)
    if extra:
        (getattr(args, "subparser", None) or parser).error(f"unrecognized arguments: {' '.join(extra)}")
    return args
