// The answers to the last MAX_KEYS sends that carried an Idempotency-Key:
// Kelvo retries a send whose answer it did not see with the same key, and a
// key seen before is answered again without a second message. A send still
// under way answers its repeat when it ends. A send that failed is tried
// again by its retry, which is handed what the failed try got out (the ids
// of the parts of a long text the library took), so those are not sent twice.
export const MAX_KEYS = 1000;
// Kelvo's keys are "kelvo-<n>"; anything much longer is not one.
export const KEY = /^[\x21-\x7e]{1,200}$/;

export class RecentAnswers {
  constructor({ maxKeys = MAX_KEYS } = {}) {
    this.maxKeys = maxKeys;
    this.records = new Map(); // key -> { answer: Promise of { status, body } | undefined, taken: [part ids] }
  }

  // work(taken) => Promise of { status, body }; 200 is the answer kept.
  once(key, work) {
    if (key === undefined) return work([]);
    let record = this.records.get(key);
    if (record?.answer) return record.answer;
    if (!record) {
      record = { answer: undefined, taken: [] };
      this.records.set(key, record);
    }
    const answer = work(record.taken);
    record.answer = answer;
    const failed = () => {
      if (record.answer !== answer) return;
      record.answer = undefined;
      if (record.taken.length === 0 && this.records.get(key) === record) this.records.delete(key);
    };
    answer.then((result) => {
      if (result.status !== 200) failed();
    }, failed);
    while (this.records.size > this.maxKeys) this.records.delete(this.records.keys().next().value);
    return answer;
  }

  get size() { return this.records.size; }
}
