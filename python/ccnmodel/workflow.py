"""Campaigns from Python: the campaign command as a function, one campaign or many side by side
on one executor (a Dask cluster: sites or years)."""
from __future__ import annotations

import os
from pathlib import Path

from .campaign_folder import (  # noqa: F401 (the folder's names, as they were here)
    CAMPAIGN_MARKER, CAMPAIGN_OPTIONS, RESUME_STATE, _campaign, _campaign_files, _campaign_in, _inside,
    _not_campaigns, _reason, _workers, _write_marker,
)
from .cli import main


class CampaignError(RuntimeError):
    """A campaign that ended with a non-zero status (its message went to
    standard error)."""

    def __init__(self, status, folder):
        self.status, self.folder = status, folder
        super().__init__(f"the campaign of {folder} ended with status {status} (see its message above)")


_campaigns = None  # (the threads that run campaigns given wait=False)


def run_campaign(ccn_files, smps, kappa, folder, *, executor=None, wait=True, **options):
    """The campaign command from Python: the counter's files (paths, a
    folder or a glob), the SMPS export, kappa and the campaign's folder,
    with any of the command's options as keywords (calibration="cal.cal",
    settings="settings.inp", budget=True, resume=True, force=True,
    chunk_runs=4, ...; True for a flag). ``executor``: any
    concurrent.futures executor whose tasks run the batch's chunks (a Dask
    cluster through Client.get_executor(): several campaigns, sites or
    years, share one cluster). Returns the folder; with ``wait=False`` a
    Future of it at once, so that many campaigns run side by side.
    A campaign that fails raises CampaignError."""
    files = [ccn_files] if isinstance(ccn_files, (str, os.PathLike)) else list(ccn_files)
    argv = [str(f) for f in files] + ["--smps", str(smps), "--kappa", repr(float(kappa)), "-o", str(folder), "--run"]
    for k, v in options.items():
        flag = "--" + k.replace("_", "-")
        if v is True:
            argv.append(flag)
        elif v is not False and v is not None:
            argv += [flag, str(v)]

    def go():
        status = main(argv, executor=executor)
        if status != 0:
            raise CampaignError(status, folder)
        return Path(folder)
    if wait:
        return go()
    global _campaigns
    if _campaigns is None:
        from concurrent.futures import ThreadPoolExecutor
        _campaigns = ThreadPoolExecutor(max(4, _workers()), thread_name_prefix="campaign")
    return _campaigns.submit(go)
