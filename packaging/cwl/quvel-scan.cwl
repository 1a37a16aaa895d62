#!/usr/bin/env cwl-runner
cwlVersion: v1.2
class: CommandLineTool
id: quvel-scan
label: "quvel-scan: bacterial promoters in FASTA files"
doc: |
  Predicts the promoters of every record of FASTA files (plain or gzip), on
  both strands, as GFF3 (default), BED, BED12, TSS BED or TSV; in gene mode
  the promoter of each gene of a GFF3 or BED file; with an annotation to
  merge into, one sorted GFF3 file of both. See quvel-scan(1).

baseCommand: quvel-scan
arguments:
  - prefix: --output
    valueFrom: $(inputs.output_name)

hints:
  SoftwareRequirement:
    packages:
      quvel:
        version: ["0.1.0"]

inputs:
  sequences:
    type: File[]
    doc: FASTA files, plain or gzip.
    inputBinding:
      position: 1
  model:
    type: Directory?
    doc: A model directory (ldfb.zel, five.mat, bs.list); else the installed model.
    inputBinding:
      prefix: --model
  format:
    type:
      - "null"
      - type: enum
        symbols: [gff3, bed, bed12, tss, tsv]
    doc: The output format (default gff3).
    inputBinding:
      prefix: --format
  strand:
    type:
      - "null"
      - type: enum
        symbols: [both, plus, minus]
    inputBinding:
      prefix: --strand
  threshold:
    type: float?
    doc: Least discriminant value of a candidate (default 0.2).
    inputBinding:
      prefix: --threshold
  min_distance:
    type: int?
    doc: Least distance between two promoters of a strand (default 300).
    inputBinding:
      prefix: --min-distance
  max_fp:
    type: float?
    doc: Only predictions of at most this many expected per 10 kb of random sequence.
    inputBinding:
      prefix: --max-fp
  circular:
    type: boolean?
    doc: The records are circular.
    inputBinding:
      prefix: --circular
  genes:
    type: File?
    doc: Gene mode, the promoters of the genes of this GFF3 or BED file.
    inputBinding:
      prefix: --genes
  merge:
    type: File?
    doc: A GFF3 annotation the promoters are merged into.
    inputBinding:
      prefix: --merge
  threads:
    type: int
    default: 1
    doc: Threads for the search; the output is the same for any number.
    inputBinding:
      prefix: --threads
  output_name:
    type: string
    default: promoters.out

outputs:
  predictions:
    type: File
    outputBinding:
      glob: $(inputs.output_name)
  summary:
    type: stderr

stderr: quvel-scan.log
