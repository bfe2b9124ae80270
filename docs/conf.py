"""Sphinx configuration of velqo's documentation site (built by scripts/docs.sh)."""

import pathlib
import sys

import matplotlib
import velqo

matplotlib.use("agg")

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "velqo"
author = "the velqo developers"
copyright = "the velqo developers"
release = velqo.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "sphinx.ext.mathjax",
    # MathJax served from the site itself, so equations render with no network.
    "sphinx-mathjax-offline",
    "sphinx_gallery.gen_gallery",
    "velqo_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py"]
myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

# Docstrings are plain prose; napoleon reads the few that use Google sections.
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_typehints = "signature"
napoleon_google_docstring = True
napoleon_numpy_docstring = False

# The doctest builder runs the pages' ``doctest`` blocks from the repository's root,
# where the examples' scenario and car files are.
doctest_global_setup = f"import os; os.chdir({str(ROOT)!r}); import velqo"

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "within_subsection_order": "velqo_docs.GalleryOrder",
    "show_memory": False,
    "write_computation_times": False,
    "abort_on_example_error": True,
}

html_theme = "furo"
html_title = f"velqo {release}"
html_static_path = ["_static"]
html_css_files = ["velqo.css"]
html_theme_options = {"navigation_with_keys": True}
pygments_style = "sphinx"
pygments_dark_style = "monokai"
nitpicky = False
