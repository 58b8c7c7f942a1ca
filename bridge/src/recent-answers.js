// The answers to the last MAX_KEYS sends that carried an Idempotency-Key:
// Kelvo retries a send whose answer it did not see with the same key, and a
// key seen before is answered again without a second message. A send still
// under way answers its repeat when it ends; a send that failed is forgotten,
// so its retry is tried again.
export const MAX_KEYS = 1000;
// Kelvo's keys are "kelvo-<n>"; anything much longer is not one.
export const KEY = /^[\x21-\x7e]{1,200}$/;

export class RecentAnswers {
  constructor({ maxKeys = MAX_KEYS } = {}) {
    this.maxKeys = maxKeys;
    this.answers = new Map(); // key -> Promise of { status, body }
  }

  // work() => Promise of { status, body }; 200 is the answer kept.
  once(key, work) {
    if (key === undefined) return work();
    const known = this.answers.get(key);
    if (known) return known;
    const answer = work();
    this.answers.set(key, answer);
    answer.then((result) => {
      if (result.status !== 200 && this.answers.get(key) === answer) this.answers.delete(key);
    }, () => this.answers.delete(key));
    while (this.answers.size > this.maxKeys) this.answers.delete(this.answers.keys().next().value);
    return answer;
  }

  get size() { return this.answers.size; }
}
