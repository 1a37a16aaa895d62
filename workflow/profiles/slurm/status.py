#!/usr/bin/env python3
"""The state of a SLURM job for snakemake's generic cluster mode: prints
running, success or failed for the job id sbatch --parsable gave
('ID' or 'ID;CLUSTER').

squeue knows queued and running jobs; scontrol knows finished ones for
MinJobAge seconds (300 by default) after they end; sacct, where the site
keeps accounting, knows them later still. A job none of them knows is
reported failed, with a line on standard error. When the controller does not
answer, it is asked again for a minute (a controller restarting takes
seconds); after that the script exits 1, and snakemake stops with "Failed to
obtain job status" rather than wait for ever."""

import subprocess
import sys
import time

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "REQUEUE_FED",
           "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "RESV_DEL_HOLD", "STOPPED"}
SUCCESS = {"COMPLETED"}
# Everything else ends the job: FAILED, CANCELLED, TIMEOUT, NODE_FAIL,
# OUT_OF_MEMORY, BOOT_FAIL, DEADLINE, PREEMPTED, REVOKED, SPECIAL_EXIT.
ATTEMPTS, PAUSE_SECONDS = 7, 10


def ask(command):
    """The command's output, or None when it fails."""
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return result.stdout if result.returncode == 0 else None


def state_of(job):
    """The job's state as SLURM names it, '' when no source knows the job,
    None when the controller cannot be asked."""
    queued = ask(["squeue", "--noheader", "--jobs", job, "--format", "%T"])
    if queued is None:
        # squeue fails for an id it has already forgotten; scontrol as well
        finished = ask(["scontrol", "--oneliner", "show", "job", job])
        if finished is None:
            ping = ask(["scontrol", "ping"])
            if ping is None or "DOWN" in ping:
                return None
    elif queued.split():
        return queued.split()[0]
    else:
        finished = ask(["scontrol", "--oneliner", "show", "job", job])
    for field in (finished or "").split():
        if field.startswith("JobState="):
            return field.partition("=")[2]
    accounted = ask(["sacct", "--noheader", "--allocations", "--parsable2", "--jobs", job, "--format", "State"])
    if accounted and accounted.split():
        # 'CANCELLED by 0' names who cancelled it
        return accounted.split()[0]
    return ""


def main(arguments):
    if len(arguments) != 1:
        sys.exit("usage: status.py JOB_ID")
    job = arguments[0].split(";")[0]
    for attempt in range(ATTEMPTS):
        state = state_of(job)
        if state is not None:
            break
        if attempt + 1 < ATTEMPTS:
            time.sleep(PAUSE_SECONDS)
    if state is None:
        print(f"status.py: the SLURM controller did not answer about job {job} for "
              f"{(ATTEMPTS - 1) * PAUSE_SECONDS} s", file=sys.stderr)
        return 1
    if state in RUNNING:
        print("running")
    elif state in SUCCESS:
        print("success")
    else:
        print(f"status.py: SLURM job {job}: " + (state or "unknown to squeue, scontrol and sacct"),
              file=sys.stderr)
        print("failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
