"""Command line: python -m velqo {run,verify,sweep,conformance} [options], or the
`velqo` command the package installs."""

import sys

from velqo.cli import main

sys.exit(main())
