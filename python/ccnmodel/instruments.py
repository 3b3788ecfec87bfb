"""From the instruments' own files to run files: the CCN counter's 1 Hz
record and the SMPS's size distributions, cut into supersaturation stages,
quality-checked, averaged and turned into the runs of an alpha (or growth)
batch.

    ccn = read_ccnc(["CCN 100 data 0900.csv", "CCN 100 data 1000.csv"])
    st = stages(ccn)
    runs = to_runs(st, read_smps("smps.txt"), kappa=0.6)
    write_runs(runs, "campaign.inp")

or, from the shell,

    python3 -m ccnmodel.instruments CCN_FILES... --smps FILE --kappa K -o campaign.inp

The observed mean droplet diameter of a stage is the counter's own
estimator: bin midpoints weighted by counts, over the bins at or above the
cut. The option OPCFIT=T makes the model report its droplets through the
same estimator on the same bins, so that the alpha search compares like
with like.
"""
# The names of the modules that do the work (the readers under io/, qc,
# runs, uncertainty, netcdf, campaign_folder, cli), kept here for the callers and
# scripts that import them from ccnmodel.instruments.
import sys

from .io.text import (  # noqa: F401
    _norm,
    _snake,
    _parse_date,
    ERA_START,
    _in_era,
    _seconds_of_day,
    _distinct_files,
    _refuse_overlaps,
    _refuse_nul,
    _as_paths,
    _refuse_negative,
    _date_order,
    _clock,
)
from .io.ccnc import (  # noqa: F401
    _CCNC_NAMES,
    BIN_COLUMNS,
    _read_ccnc_file,
    read_ccnc,
)
from .io.arm import (  # noqa: F401
    _ARM_VARS,
    _UNITS,
    _unit_kind,
    _convert,
    read_arm_ccn,
    _SIZE_UNITS,
)
from .io.smps import (  # noqa: F401
    _SMPS_COLUMNS,
    _sniff,
    _cells,
    _num_cell,
    _is_num,
    _smps_kv,
    _find_label,
    _read_smps_nc,
    _edges_from_mid,
    _long,
    _decode,
    _header_at,
    read_smps,
    _join_scans,
    _count_labels_above,
    _STATUS_LABELS,
    _STATUS_NORMAL,
    _smps_table,
)
from .qc import (  # noqa: F401
    CHECKS,
    _edges,
    bin_statistics,
    stages,
)
from .runs import (  # noqa: F401
    sections,
    _scans_for,
    _other_order_hint,
    to_runs,
)
from .uncertainty import (  # noqa: F401
    COUNTER_SIZING_UM,
    SS_UNCALIBRATED,
    FLOW_ACCURACY,
    PRESSURE_ACCURACY,
    DP_SIZING,
    KAPPA_REL,
    UNC_KEYS,
    stage_davg_uncertainty,
    campaign_uncertainties,
    unc_text,
)
from .netcdf import (  # noqa: F401
    _campaign_netcdf,
)
from .campaign_folder import (  # noqa: F401
    CAMPAIGN_OPTIONS,
    _campaign_files,
    CAMPAIGN_MARKER,
    PARTIAL_MARKER,
    RESUME_STATE,
    _write_marker,
    _not_campaigns,
    _inside,
    _reason,
    _campaign,
    _campaign_in,
)
from .cli import (  # noqa: F401
    _Terminated,
    main,
    _main,
)

__all__ = [
    "_norm",
    "_snake",
    "_parse_date",
    "ERA_START",
    "_in_era",
    "_seconds_of_day",
    "_distinct_files",
    "_refuse_overlaps",
    "_refuse_nul",
    "_as_paths",
    "_refuse_negative",
    "_date_order",
    "_clock",
    "_CCNC_NAMES",
    "BIN_COLUMNS",
    "_read_ccnc_file",
    "read_ccnc",
    "_ARM_VARS",
    "_UNITS",
    "_unit_kind",
    "_convert",
    "read_arm_ccn",
    "_SIZE_UNITS",
    "_SMPS_COLUMNS",
    "_sniff",
    "_cells",
    "_num_cell",
    "_is_num",
    "_smps_kv",
    "_find_label",
    "_read_smps_nc",
    "_edges_from_mid",
    "_long",
    "_decode",
    "_header_at",
    "read_smps",
    "_join_scans",
    "_count_labels_above",
    "_STATUS_LABELS",
    "_STATUS_NORMAL",
    "_smps_table",
    "CHECKS",
    "_edges",
    "bin_statistics",
    "stages",
    "sections",
    "_scans_for",
    "_other_order_hint",
    "to_runs",
    "COUNTER_SIZING_UM",
    "SS_UNCALIBRATED",
    "FLOW_ACCURACY",
    "PRESSURE_ACCURACY",
    "DP_SIZING",
    "KAPPA_REL",
    "UNC_KEYS",
    "stage_davg_uncertainty",
    "campaign_uncertainties",
    "unc_text",
    "_campaign_netcdf",
    "CAMPAIGN_OPTIONS",
    "_campaign_files",
    "CAMPAIGN_MARKER",
    "PARTIAL_MARKER",
    "RESUME_STATE",
    "_write_marker",
    "_not_campaigns",
    "_inside",
    "_reason",
    "_campaign",
    "_campaign_in",
    "_Terminated",
    "main",
    "_main",
]

if __name__ == "__main__":
    sys.exit(main())
