"""Command line: python -m velqo {run,verify,conformance} [options]."""

import sys

from velqo.cli import main

sys.exit(main())
