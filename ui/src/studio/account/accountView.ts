import type { AccountPlan } from "../service";
import type { AccountUser } from "./signInClient";

/** The user's name trimmed, else the e-mail address, else "?". */
export function accountName(user: AccountUser): string {
  const name = user.name?.trim();
  if (name) return name;
  const email = user.email?.trim();
  return email ? email : "?";
}

/** The avatar's stand-in: the name's first character in upper case. */
export function accountInitial(name: string): string {
  const first = Array.from(name)[0];
  return first ? first.toLocaleUpperCase() : "?";
}

export function planKey(plan: AccountPlan | null): string {
  return plan === null ? "studio.account.planUnknown" : `studio.account.plan.${plan}`;
}

/** A balance in the language's own digits, with at most one fraction digit. */
export function formatCredits(balance: number, language: string): string {
  return new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(balance);
}
