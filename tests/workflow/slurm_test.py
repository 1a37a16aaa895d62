"""Runs the workflow through its SLURM profile on a one-node SLURM cluster of
its own, and checks that the jobs went through the queue and gave the
results of a local run.

usage: slurm_test.py SOURCE_DIR QUVEL_SCAN

The cluster (munged, slurmctld and slurmd for this host) keeps its state,
sockets and logs in a temporary folder, listens on two free ports and is
stopped afterwards, on failure and on SIGTERM too; its daemons also die with
this script (PR_SET_PDEATHSIG). Runs of this test at once on one machine
each have a cluster of their own; they take turns, through a lock file, only
in starting them. Exit status 77 (skipped) when SLURM or munge is not
installed or the script does not run as root."""

import ctypes
import fcntl
import filecmp
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workflow_test as collection  # noqa: E402  (the genomes and helpers of the local test)

PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "snakemake")
LOCK = os.path.join(tempfile.gettempdir(), "quvel-slurm-start.lock")
PARTITION = "quvel"
ACCOUNT = "quvel"
NODE_CPUS = 4
START_SECONDS = 60
PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


def node_memory_mb():
    with open("/proc/meminfo", encoding="ascii") as info:
        for line in info:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024 * 9 // 10
    return 2000


def children_of(pids):
    """Every descendant of pids (slurmstepd and the jobs' processes)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                    parents[int(entry)] = int(stat.read().rpartition(")")[2].split()[1])
            except OSError:
                pass
    found, frontier = set(), set(pids)
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


class Cluster:
    """munged, slurmctld and slurmd in the foreground, as children."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []
        self.outputs = []
        self.env = dict(os.environ, SLURM_CONF=os.path.join(folder, "slurm.conf"))

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def spawn(self, name, command):
        log = open(self.path(name + ".out"), "w", encoding="utf-8")
        self.outputs.append(log)
        self.daemons.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                             preexec_fn=die_with_parent))

    def run(self, *command):
        return subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=60)

    def start(self):
        for folder in ("munge", "state", "spool"):
            os.makedirs(self.path(folder), mode=0o700)
        with open(self.path("munge", "key"), "wb") as key:
            key.write(os.urandom(1024))
        os.chmod(self.path("munge", "key"), 0o400)
        munge_socket = self.path("munge", "socket")
        self.spawn("munged", ["munged", "--foreground", "--force", f"--socket={munge_socket}",
                              f"--key-file={self.path('munge', 'key')}", f"--pid-file={self.path('munge', 'pid')}",
                              f"--log-file={self.path('munge', 'log')}", f"--seed-file={self.path('munge', 'seed')}"])
        self.wait_for(lambda: os.path.exists(munge_socket), "munged's socket")
        host = socket.gethostname()
        with open(self.env["SLURM_CONF"], "w", encoding="utf-8") as conf:
            conf.write(f"""ClusterName=quveltest{os.getpid()}
SlurmctldHost={host}
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={munge_socket}
CredType=cred/munge
StateSaveLocation={self.path('state')}
SlurmdSpoolDir={self.path('spool')}
SlurmctldPidFile={self.path('slurmctld.pid')}
SlurmdPidFile={self.path('slurmd.pid')}
SlurmctldLogFile={self.path('slurmctld.log')}
SlurmdLogFile={self.path('slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MinJobAge=600
NodeName={host} CPUs={NODE_CPUS} RealMemory={node_memory_mb()} State=UNKNOWN
PartitionName={PARTITION} Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        self.spawn("slurmctld", ["slurmctld", "-D", "-i"])
        self.spawn("slurmd", ["slurmd", "-D"])
        self.wait_for(lambda: "idle" in self.run("sinfo", "--noheader", "--format", "%T").stdout,
                      "an idle node in sinfo")

    def wait_for(self, ready, what):
        deadline = time.monotonic() + START_SECONDS
        while not ready():
            for daemon in self.daemons:
                if daemon.poll() is not None:
                    raise RuntimeError(f"{daemon.args[0]} stopped (status {daemon.returncode}) before {what}:\n"
                                       + self.logs())
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {what} within {START_SECONDS} s:\n" + self.logs())
            time.sleep(0.2)

    def logs(self):
        text = []
        for name in ("munged.out", "slurmctld.log", "slurmd.log", "slurmctld.out", "slurmd.out"):
            if os.path.exists(self.path(name)):
                with open(self.path(name), encoding="utf-8", errors="replace") as log:
                    text.append(f"--- {name}\n" + "".join(log.readlines()[-15:]))
        return "\n".join(text)

    def stop(self):
        """Cancels what is queued, stops the daemons (slurmd, then slurmctld,
        then munged) and whatever they started; returns the processes left."""
        if self.daemons:
            try:
                self.run("scancel", "--full", "--partition", PARTITION)
            except (OSError, subprocess.TimeoutExpired):
                pass
        started = children_of([daemon.pid for daemon in self.daemons])
        for daemon in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.terminate()
                try:
                    daemon.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
        for pid in started:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)
        left = [daemon.pid for daemon in self.daemons if daemon.poll() is None] + \
            [pid for pid in started if alive(pid)]
        self.daemons = []
        for log in self.outputs:
            log.close()
        return left


def results_files(folder):
    """Paths under results/ that a local run and a cluster run should share:
    all but the logs and the cluster's job logs."""
    paths = []
    for root, folders, files in os.walk(os.path.join(folder, "results")):
        folders[:] = [name for name in folders if name != "slurm"]
        paths += [os.path.relpath(os.path.join(root, name), folder) for name in files if not name.endswith(".log")]
    return sorted(paths)


class SlurmRun(unittest.TestCase):
    """Three genomes, one job each, through sbatch against a local run."""

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.top = tempfile.mkdtemp(prefix="quvel-slurm-")
        cls.cluster = Cluster(os.path.join(cls.top, "cluster"))
        os.makedirs(cls.cluster.folder)
        try:
            # Clusters of runs at once share nothing but the choice of free
            # ports, which they take in turns, until their daemons hold them.
            with open(LOCK, "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                cls.waited = time.monotonic() - cls.started
                cls.cluster.start()
            cls.cluster_started = time.monotonic() - cls.started
            collection.make_genomes(os.path.join(cls.top, "genomes"))
            os.environ["XDG_CACHE_HOME"] = os.path.join(cls.top, "cache")
            config = ["genomes=../genomes", "batch_letters=0"]
            local = os.path.join(cls.top, "local")
            os.makedirs(local)
            cls.local = collection.snakemake(local, "--cores", "2", config=config)
            cls.local_dir = local

            # the site's steps: the profile copied, its account and partition set
            profile = os.path.join(cls.top, "profile")
            shutil.copytree(os.path.join(collection.SOURCE, "workflow", "profiles", "slurm"), profile)
            with open(os.path.join(profile, "config.yaml"), encoding="utf-8") as stream:
                text = stream.read()
            with open(os.path.join(profile, "config.yaml"), "w", encoding="utf-8") as stream:
                stream.write(text.replace("YOUR_ACCOUNT", ACCOUNT).replace("YOUR_PARTITION", PARTITION))
            cls.cluster_dir = os.path.join(cls.top, "cluster-run")
            os.makedirs(cls.cluster_dir)
            command = ["snakemake", "-s", collection.SNAKEFILE, "--profile", profile, "--latency-wait", "5",
                       "--config", f"quvel_scan={collection.QUVEL_SCAN}", *config]
            # snakemake goes with this script too: without its cluster it would wait on
            run = subprocess.Popen(command, cwd=cls.cluster_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env=cls.cluster.env, preexec_fn=die_with_parent)
            try:
                # the queue as snakemake fills it, asked every 0.2 s
                cls.queued = set()
                while run.poll() is None:
                    listing = cls.cluster.run("squeue", "--noheader", "--format", "%i %j %T").stdout
                    cls.queued |= {tuple(line.split()) for line in listing.splitlines()}
                    time.sleep(0.2)
            finally:
                if run.poll() is None:
                    run.terminate()
                    run.wait()
            cls.output = run.stdout.read()
            run.stdout.close()
            cls.returncode = run.returncode
            cls.accounts = cls.cluster.run("scontrol", "--oneliner", "show", "job").stdout
            cls.workflow_seconds = time.monotonic() - cls.started - cls.cluster_started
        except BaseException:
            cls.cluster.stop()
            shutil.rmtree(cls.top, ignore_errors=True)
            raise
        finally:
            cls.left = cls.cluster.stop()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)
        print(f"\nslurm test: cluster up in {cls.cluster_started:.1f} s ({cls.waited:.1f} s of it waiting for "
              f"another run's start), both runs {cls.workflow_seconds:.1f} s, "
              f"{time.monotonic() - cls.started:.1f} s in all", file=sys.stderr)

    def test_cluster_run_succeeds_through_the_queue(self):
        self.assertEqual(self.local.returncode, 0, self.local.stderr)
        self.assertEqual(self.returncode, 0, self.output + self.cluster.logs())
        names = {job[1] for job in self.queued}
        self.assertEqual(names, {"quvel.scan_0000", "quvel.scan_0001", "quvel.scan_0002"}, self.queued)
        self.assertEqual(self.accounts.split().count("JobState=COMPLETED"), 3, self.accounts)
        self.assertEqual(len(os.listdir(os.path.join(self.cluster_dir, "results", "slurm"))), 3)

    def test_results_equal_the_local_run(self):
        self.assertEqual(self.returncode, 0, self.output)
        local, cluster = results_files(self.local_dir), results_files(self.cluster_dir)
        self.assertEqual(cluster, local)
        self.assertIn("results/summary.tsv", local)
        self.assertIn("results/lambda/lambda.gff3", local)
        for path in local:
            with self.subTest(path=path):
                self.assertTrue(filecmp.cmp(os.path.join(self.local_dir, path), os.path.join(self.cluster_dir, path),
                                            shallow=False))

    def test_no_daemon_is_left(self):
        self.assertEqual(self.left, [])


def stop_on_signal(number, _):
    raise SystemExit(128 + number)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    missing = [program for program in PROGRAMS if shutil.which(program) is None]
    if missing:
        print(f"SLURM test skipped: {', '.join(missing)} not installed (Debian: slurm-wlm munge snakemake)")
        sys.exit(77)
    if os.geteuid() != 0:
        print("SLURM test skipped: it starts slurmd, which needs root")
        sys.exit(77)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    unittest.main(argv=sys.argv[:1], verbosity=2)
