"""Run one Mirl plugin over every audio file in a folder on a Dask cluster, into one table.

    python3 examples/python/corpus_dask.py FOLDER PLUGIN OUTPUT TABLE.csv [SCHEDULER_ADDRESS]

Without a scheduler address a LocalCluster with one worker process per core is started. Each
task runs mirl.run_file in a worker process, so a slow file occupies one worker only, and a
file that cannot be read costs that file only: as mirl-host batch does, its reason is recorded
and the corpus goes on. The features of every file are written into one csv with a header
(path, time, duration, label, then one column per bin) that pandas.read_csv reads as it is;
the files that failed are listed, with their reasons, in TABLE.csv.failures.csv. Dask's own
progress bar shows the tasks as they finish.

Which files are tried: those whose names say audio (the same extensions as mirl-host batch);
others under FOLDER are passed over.
"""

import csv
import os
import sys

import mirl

AUDIO_EXTENSIONS = {
    "wav", "wave", "bwf", "aif", "aiff", "aifc", "flac", "ogg", "oga", "opus", "mp3", "mp2",
    "mp1", "mpga", "au", "snd", "caf", "w64", "rf64", "voc", "sf", "ircam", "paf", "svx",
    "nist", "sph", "htk", "mat4", "mat5", "pvf", "xi", "sds", "avr", "wve", "m4a", "aac", "wma",
    "mka", "alac", "ape", "wv",
}


def audio_files(folder):
    """Every file under folder whose name says audio, sorted."""
    found = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            if name.rsplit(".", 1)[-1].lower() in AUDIO_EXTENSIONS and "." in name:
                found.append(os.path.join(root, name))
    return sorted(found)


def table_for(path, plugin, output, options):
    """(table, None) for a file's features, or (None, reason) when it could not be analysed:
    every exception of the run is the file's failure, whatever its type."""
    try:
        result = mirl.run_file(plugin, path, outputs=[output], **options)
        return result[output].to_pandas(), None
    except Exception as e:  # noqa: BLE001 - a file's failure must not end the corpus
        return None, "%s: %s" % (type(e).__name__, e)


def run_corpus(folder, plugin, output, client, progress=False, **options):
    """({relative path: DataFrame}, {relative path: reason}) for the audio files under folder,
    computed on `client`."""
    paths = audio_files(folder)
    futures = client.map(table_for, paths, plugin=plugin, output=output, options=options,
                         pure=False)
    if progress:
        from dask.distributed import progress as show_progress
        show_progress(futures)
    tables, failures = {}, {}
    for path, (table, reason) in zip(paths, client.gather(futures)):
        name = os.path.relpath(path, folder)
        if reason is None:
            tables[name] = table
        else:
            failures[name] = reason
    return tables, failures


def write_table(tables, failures, path):
    """All tables as one csv with a path column, and the failures beside it."""
    import pandas
    frames = [t.assign(path=name) for name, t in sorted(tables.items())]
    if frames:
        table = pandas.concat(frames, ignore_index=True)
        table = table[["path"] + [c for c in table.columns if c != "path"]]
    else:
        table = pandas.DataFrame(columns=["path", "time", "duration", "label"])
    table.to_csv(path, index=False)
    with open(path + ".failures.csv", "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["path", "reason"])
        for name, reason in sorted(failures.items()):
            out.writerow([name, reason])


def main(argv):
    if len(argv) not in (5, 6):
        print(__doc__, file=sys.stderr)
        return 2
    from dask.distributed import Client, LocalCluster
    folder, plugin, output, target = argv[1:5]
    if len(argv) == 6:
        client = Client(argv[5])
    else:
        client = Client(LocalCluster(processes=True, threads_per_worker=1))
    with client:
        tables, failures = run_corpus(folder, plugin, output, client, progress=True)
    write_table(tables, failures, target)
    print("\n%d files analysed, %d failed (listed in %s.failures.csv)"
          % (len(tables), len(failures), target))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
